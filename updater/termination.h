#pragma once
// A request to end the Updater: on Linux SIGTERM or SIGHUP from the system, or SIGINT, Ctrl-C at
// the terminal. While the progress window runs, the request aborts the run as Abort does (the
// dialog's tick sees it) and the Updater then exits with code 2 without starting anything;
// outside it, while a message waits for the player, and on a second request, the process ends at
// once with code 2, with the terminal's mode put back.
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

// While one exists, a request ends the process at once even under a deferral: a message waits for
// the player and nothing of the run is under way, so nothing is left half done.
class TerminationAtOnce {
 public:
  TerminationAtOnce();
  ~TerminationAtOnce();
  TerminationAtOnce(const TerminationAtOnce&) = delete;
  TerminationAtOnce& operator=(const TerminationAtOnce&) = delete;
};
