#include "start/start_app.h"

#include "common/files.h"
#include "common/message_box.h"
#include "common/names.h"
#include "common/process.h"

CStartApp theApp;

bool CStartApp::InitInstance() {
  // A failure leaves the inherited folder current; Updater is then looked for there.
  SetCurrentFolder(GetModuleFolder());
  if (FileExists(names::kUpdaterFile)) {
    // Updater reports its own failures; whatever it returns, Start has nothing to add.
    RunProgram(names::kUpdaterFile, L"", names::kExecUpdate, true);
  } else {
    ShowMessageBox(L"Game files are corrupt, please reinstall the game.", MessageIcon::Warning);
  }
  return false;
}
