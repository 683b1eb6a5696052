#include <windows.h>

#include "start/start_app.h"

// Start reads no command line; its exit code is always 0.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  theApp.InitInstance();
  return 0;
}
