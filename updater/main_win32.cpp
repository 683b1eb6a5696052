#include <windows.h>
#include <commctrl.h>

#include "common/names.h"
#include "common/program_info.h"
#include "updater/updater_app.h"
#include "updater/updater_usage.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  if (const InfoRequest request = FindInfoRequest(ProgramArguments(0, nullptr)); request != InfoRequest::None) {
    ShowInfo(InfoText(request, names::kUpdaterFile, UpdaterUsage()));
    return 0;
  }
  // The progress bars of the dialog are common controls.
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  CUpdaterApp app;
  // Nothing leaves the program as an exception; unwinding first ends any run the dialog drives.
  try {
    return app.Run(commandLine ? commandLine : L"");
  } catch (...) {
    return app.ExitInstance();
  }
}
