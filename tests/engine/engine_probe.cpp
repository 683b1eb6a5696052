// One update run in the current folder, driven the way the progress dialog drives it but without
// a window, or one replacement step. Prints "result=R total=T done=D bytes=B of=T known=K
// steady=S" (the bytes received, the run's known total, whether every size was known, and
// whether the bytes never went back), then "fault=TEXT" when the run names a local cause and
// "missing=N NAME" when listed files are missing after it; exits with the result. A run the publisher's keys refused prints "unverified" last.
//   EngineProbe run [--abort-after BYTES]   abort once the current download has BYTES or more
//   EngineProbe run [--abort-file NAME]     abort once a file NAME appears in the current folder
//   EngineProbe replace
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <string>

#include "common/files.h"
#include "common/text.h"
#include "engine/update_manager.h"
#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  testsupport::EndProcessOnCrash();
  const bool replace = argc > 1 && std::strcmp(argv[1], "replace") == 0;
  long long abortAfter = -1;
  std::string abortFile;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--abort-after") == 0) abortAfter = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--abort-file") == 0) abortFile = argv[i + 1];
  }

  if (replace) {
    UpdateManager manager;
    const RunOutcome outcome = manager.ReplaceSelf();
    std::printf("result=%d\n", outcome.code);
    if (!outcome.localFault.empty()) std::printf("fault=%s\n", ToNarrow(outcome.localFault).c_str());
    return outcome.code;
  }

  if (ConnectToServer(GetServerConnection(), 80, REQUEST_CONTEXT) != Success) {
    std::printf("connect failed\n");
    return 100;
  }
  UpdateManager manager;
  if (!manager.StartUpdate()) return 101;
  bool steady = true;
  std::int64_t lastBytes = 0;
  while (manager.IsWorkerRunning()) {
    const ProgressSnapshot snapshot = manager.TakeSnapshot();
    steady = steady && snapshot.bytesDone >= lastBytes;
    lastBytes = snapshot.bytesDone;
    if (abortAfter >= 0 && snapshot.received >= abortAfter) manager.RequestAbort();
    if (!abortFile.empty() && FileExists(ToWide(abortFile))) manager.RequestAbort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  manager.WaitForWorker();
  const ProgressSnapshot last = manager.TakeSnapshot();
  const RunOutcome& outcome = manager.Outcome();
  DisconnectFromServer(GetServerConnection());
  std::printf("result=%d total=%d done=%d bytes=%lld of=%lld known=%d steady=%d\n", outcome.code, last.total,
              last.done, static_cast<long long>(last.bytesDone), static_cast<long long>(last.bytesTotal),
              last.bytesTotalComplete ? 1 : 0, steady ? 1 : 0);
  if (!outcome.localFault.empty()) std::printf("fault=%s\n", ToNarrow(outcome.localFault).c_str());
  if (outcome.missingFiles > 0)
    std::printf("missing=%zu %s\n", outcome.missingFiles, ToNarrow(outcome.missingFile).c_str());
  if (outcome.unverified) std::printf("unverified\n");
  std::fflush(stdout);
  return outcome.code;
}
