#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <string_view>

#include "common/process.h"
#include "common/text.h"
#include "updater/game_launch.h"

namespace {

bool WaitForGame() {
  const char* value = std::getenv("KESTRUNE_WAIT_FOR_GAME");
  return value && std::string_view(value) == "1";
}

// The game gets the process as a freshly started program would: default signal handling and
// nothing blocked, and only standard input, output and error. Closing every other descriptor
// also ends every flock and record lock this process holds (Settings.dat, the folder's lock).
// The front ends have put the terminal back in its own mode before the dialog closed.
void BecomeFreshProcess() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
  std::fflush(nullptr);
  if (close_range(3, ~0U, 0) != 0) {
    for (int descriptor = 3, last = static_cast<int>(sysconf(_SC_OPEN_MAX)); descriptor < last; ++descriptor)
      close(descriptor);
  }
}

// Starts the program and ends, or, waiting for the game, becomes it.
void HandOver(const std::wstring& file, const std::wstring& parameters) {
  if (!WaitForGame() || file.empty()) {
    RunProgram(file, L"", parameters, false);
    return;
  }
  // Resolved against the current folder like every program we start, never searched on PATH.
  std::error_code error;
  const std::string path = std::filesystem::absolute(ToNarrow(file), error).string();
  if (error) return;
  const std::string argument = ToNarrow(parameters);
  BecomeFreshProcess();
  char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  execv(path.c_str(), argv);
  // Not startable: as with any start that fails, nothing is reported and the Updater ends.
}

}  // namespace

void StartGame(const std::wstring& file, const std::wstring& parameters) { HandOver(file, parameters); }

void StartNextUpdater(const std::wstring& file, const std::wstring& parameters) { HandOver(file, parameters); }
