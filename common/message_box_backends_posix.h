#pragma once
// The Linux front ends of ShowMessageBox; message_box_posix.cpp picks one. The GTK one is built
// into the GTK module and reached through its table (gtk_module_posix.h).
#include <string>

#include "common/message_box.h"

void ShowGtkMessageBox(const std::wstring& text, MessageIcon icon);
void ShowTextMessageBox(const std::wstring& text, MessageIcon icon);
