#include "common/message_box.h"

#include "common/gtk_module_posix.h"
#include "common/message_box_backends_posix.h"
#include "common/ui_backend.h"

void ShowMessageBox(const std::wstring& text, MessageIcon icon) {
  // The GTK front end is only chosen once its module has loaded.
  if (ActiveUiBackend() == UiBackend::Gtk) {
    LoadGtkModule()->showMessageBox(text.data(), text.size(), static_cast<int>(icon));
    return;
  }
  ShowTextMessageBox(text, icon);
}
