#include "common/names.h"
#include "common/program_info.h"
#include "start/start_app.h"
#include "start/start_usage.h"

// Start reads nothing else of its command line; its exit code is always 0.
int main(int argc, char** argv) {
  if (const InfoRequest request = FindInfoRequest(ProgramArguments(argc, argv)); request != InfoRequest::None) {
    ShowInfo(InfoText(request, names::kStartFile, StartUsage()));
    return 0;
  }
  try {
    theApp.InitInstance();
  } catch (...) {
    // Nothing leaves the program as an exception, and nothing changes the exit code.
  }
  return 0;
}
