#include <windows.h>

#include "start/start_app.h"

// Start reads no command line; its exit code is always 0.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  try {
    theApp.InitInstance();
  } catch (...) {
    // Nothing leaves the program as an exception, and nothing changes the exit code.
  }
  return 0;
}
