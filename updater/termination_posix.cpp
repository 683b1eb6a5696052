#include <signal.h>
#include <unistd.h>

#include "updater/termination.h"

namespace {

// Written by the handler, read by the user-interface thread: lock-free by nature.
volatile sig_atomic_t g_requested = 0;
volatile sig_atomic_t g_deferred = 0;

void OnTermination(int) {
  // A second request, or one while nothing of ours is half done, ends the process here.
  if (!g_deferred || g_requested) _exit(kTerminationExitCode);
  g_requested = 1;
}

}  // namespace

void WatchTerminationRequests() {
  struct sigaction action = {};
  action.sa_handler = OnTermination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a front end's wait wakes up at once
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

bool TerminationRequested() { return g_requested != 0; }

TerminationDeferral::TerminationDeferral() { g_deferred = 1; }

TerminationDeferral::~TerminationDeferral() {
  g_deferred = 0;
  // A request that arrived while deferred is acted on by the caller (exit code 2).
}
