#include <windows.h>
#include <commctrl.h>

#include "updater/updater_app.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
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
