#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "updater/termination.h"
#include "updater/termination_posix.h"

namespace {

// Written by the user-interface thread, read by the handler (or the other way round for
// g_requested): lock-free by nature.
volatile sig_atomic_t g_requested = 0;
volatile sig_atomic_t g_deferred = 0;
volatile sig_atomic_t g_atOnce = 0;
volatile sig_atomic_t g_restoreMode = 0;
termios g_mode = {};  // valid while g_restoreMode is set

void OnTermination(int) {
  if (g_deferred && !g_atOnce && !g_requested) {
    g_requested = 1;
    return;
  }
  // Only calls that are safe in a handler from here on.
  if (g_restoreMode) tcsetattr(STDIN_FILENO, TCSANOW, &g_mode);
  // Ctrl-C's echo, a status line or a waiting message is still open on the terminal: ended here,
  // so that the shell's prompt starts a line of its own.
  termios terminal;
  if (tcgetattr(STDERR_FILENO, &terminal) == 0) {
    const ssize_t written = write(STDERR_FILENO, "\n", 1);
    (void)written;
  }
  _exit(kTerminationExitCode);
}

}  // namespace

void WatchTerminationRequests() {
  struct sigaction action = {};
  action.sa_handler = OnTermination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a front end's wait wakes up at once
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal, &action, nullptr);
}

bool TerminationRequested() { return g_requested != 0; }

TerminationDeferral::TerminationDeferral() { g_deferred = 1; }

TerminationDeferral::~TerminationDeferral() {
  g_deferred = 0;
  // A request that arrived while deferred is acted on by the caller (exit code 2).
}

TerminationAtOnce::TerminationAtOnce() { g_atOnce = 1; }

TerminationAtOnce::~TerminationAtOnce() { g_atOnce = 0; }

void RestoreOnTermination(const termios* mode) {
  g_restoreMode = 0;
  if (!mode) return;
  g_mode = *mode;
  g_restoreMode = 1;
}
