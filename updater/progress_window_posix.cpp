#include "common/gtk_module_posix.h"
#include "common/process.h"
#include "common/screen_text.h"
#include "common/text.h"
#include "common/ui_backend.h"
#include "updater/progress_window.h"
#include "updater/progress_window_posix.h"
#include "data/settings.h"

namespace {

// The dialog as the GTK module's window sees it.
class DialogHost final : public ProgressWindowHost {
 public:
  explicit DialogHost(UpdaterDlg& dialog) : m_dialog(dialog) {}
  void AttachView(ProgressView* view) override { m_dialog.AttachView(view); }
  void OnInitDialog() override { m_dialog.OnInitDialog(); }
  void OnTimer() override { m_dialog.OnTimer(); }
  void OnAbort() override { m_dialog.OnAbort(); }
  void OnClose() override { m_dialog.OnClose(); }
  bool IsClosed() const override { return m_dialog.IsClosed(); }
  std::string ProgramFolder() const override { return ToNarrow(GetModuleFolder()); }
  std::string GameName() const override {
    // The name's bytes as Settings.dat holds them, read as a screen reads a name.
    return ToUtf8(ScreenName(ReadSettingBytes(L"game").value_or("")));
  }

 private:
  UpdaterDlg& m_dialog;
};

}  // namespace

bool RunProgressWindow(UpdaterDlg& dialog) {
  // The GTK front end is only chosen once its module has loaded.
  if (ActiveUiBackend() == UiBackend::Gtk) {
    DialogHost host(dialog);
    return LoadGtkModule()->runProgressWindow(host);
  }
  return RunProgressWindowText(dialog);
}
