#pragma once
// A request from the system to end the Updater (on Linux SIGTERM or SIGHUP; Ctrl-C stays the
// terminal's Abort). While the progress window runs, the request aborts the run as Abort does
// (the dialog's tick sees it) and the Updater then exits with code 2 without starting anything;
// outside it, and on a second request, the process ends at once with code 2.
inline constexpr int kTerminationExitCode = 2;

// Installs the handlers; called once at the start of the program.
void WatchTerminationRequests();
bool TerminationRequested();

// While one exists, a first request only marks itself for the dialog to act on.
class TerminationDeferral {
 public:
  TerminationDeferral();
  ~TerminationDeferral();
  TerminationDeferral(const TerminationDeferral&) = delete;
  TerminationDeferral& operator=(const TerminationDeferral&) = delete;
};
