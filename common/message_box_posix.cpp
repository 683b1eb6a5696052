#include "common/message_box.h"

#include "common/message_box_backends_posix.h"
#include "common/ui_backend.h"

void ShowMessageBox(const std::wstring& text, MessageIcon icon) {
  if (ActiveUiBackend() == UiBackend::Gtk)
    ShowGtkMessageBox(text, icon);
  else
    ShowTextMessageBox(text, icon);
}
