/*
 * Shows each message through one modal MessageBoxW.
 */
#include <windows.h>

#include "common/message_box.h"
#include "common/names.h"
#include "common/screen_text.h"

void ShowMessageBox(const std::wstring& text, MessageIcon icon) {
  // MessageIcon values equal the MB_ICON flags, so the cast chooses the icon.
  MessageBoxW(nullptr, ScreenMessage(text).c_str(), names::kCaption, MB_OK | static_cast<UINT>(icon));
}
