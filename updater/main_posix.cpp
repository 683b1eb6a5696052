#include "common/process.h"
#include "updater/updater_app.h"

int main(int argc, char** argv) {
  CUpdaterApp app;
  // Nothing leaves the program as an exception; unwinding first ends any run the dialog drives.
  try {
    return app.Run(GetArgumentText(argc, argv));
  } catch (...) {
    return app.ExitInstance();
  }
}
