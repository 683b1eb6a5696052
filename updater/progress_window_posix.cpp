#include "common/ui_backend.h"
#include "updater/progress_window.h"
#include "updater/progress_window_posix.h"

bool RunProgressWindow(UpdaterDlg& dialog) {
  if (ActiveUiBackend() == UiBackend::Gtk) return RunProgressWindowGtk(dialog);
  return RunProgressWindowText(dialog);
}
