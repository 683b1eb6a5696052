#pragma once
// Modal message boxes with the caption "Auto Update" and one OK button.
// Windows: MessageBoxW. Linux: a GTK message dialog when the GTK front end is in use, otherwise
// the text on standard error (waiting for Enter when standard input is a terminal).
#include <string>

enum class MessageIcon { Warning = 0x30, Information = 0x40 };

void ShowMessageBox(const std::wstring& text, MessageIcon icon);
