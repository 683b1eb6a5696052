#pragma once
// The Linux front ends of ShowMessageBox; message_box_posix.cpp picks one.
#include <string>

#include "common/message_box.h"

void ShowGtkMessageBox(const std::wstring& text, MessageIcon icon);
void ShowTextMessageBox(const std::wstring& text, MessageIcon icon);

// UTF-8 for GTK: each character becomes its code point (the narrow text is U+0000..U+00FF).
std::string ToUtf8(const std::wstring& text);
