#include "common/names.h"
#include "common/process.h"
#include "common/program_info.h"
#include "updater/termination.h"
#include "updater/updater_app.h"
#include "updater/updater_usage.h"

int main(int argc, char** argv) {
  // SIGTERM, SIGHUP and Ctrl-C end the Updater cleanly with code 2 in every phase.
  WatchTerminationRequests();
  if (const InfoRequest request = FindInfoRequest(ProgramArguments(argc, argv)); request != InfoRequest::None) {
    ShowInfo(InfoText(request, names::kUpdaterFile, UpdaterUsage()));
    return 0;
  }
  CUpdaterApp app;
  // Nothing leaves the program as an exception; unwinding first ends any run the dialog drives.
  try {
    return app.Run(GetArgumentText(argc, argv));
  } catch (...) {
    return app.ExitInstance();
  }
}
