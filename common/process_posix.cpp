#include "common/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"

extern char** environ;

std::wstring GetModuleFolder() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < buffer.size()) {
      const std::string path(buffer.data(), static_cast<std::size_t>(length));
      const std::size_t slash = path.rfind('/');
      if (slash == std::string::npos || slash == 0) return L"/";
      return ToWide(std::string_view(path).substr(0, slash));
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool SetCurrentFolder(const std::wstring& folder) {
  return !folder.empty() && chdir(ToNarrow(folder).c_str()) == 0;
}

namespace {

// The file as the caller's current directory sees it: the child may change directory before it
// starts the program, and a bare name must never be searched on PATH.
std::string ResolveAgainstCurrentFolder(const std::string& file) {
  if (!file.empty() && file.front() == '/') return file;
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "./" + file;
    buffer.resize(buffer.size() * 2);
  }
  std::string resolved(buffer.data());
  if (resolved.back() != '/') resolved.push_back('/');
  return resolved + file;
}

int WaitForExitCode(pid_t pid) {
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A child that nobody waits for is reaped by a detached thread, so it never lingers as a zombie
// while we run; the thread only waits, so it never delays our own exit (the child is then
// reparented and reaped by the system).
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] { WaitForExitCode(pid); }).detach();
  } catch (...) {
    // No thread (or no memory for one) to spare: the child stays unreaped until we exit, which
    // beats blocking here.
  }
}

// While we wait for a program on our terminal, the terminal's interrupt and quit keys are its to
// act on, as system() has it: we ignore them until it has ended, so that we end after it and
// never leave it running behind the shell's back.
class KeysLeftToChild {
 public:
  KeysLeftToChild() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      m_installed[i] = sigaction(kSignals[i], &ignore, &m_previous[i]) == 0;
  }
  ~KeysLeftToChild() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      if (m_installed[i]) sigaction(kSignals[i], &m_previous[i], nullptr);
  }
  KeysLeftToChild(const KeysLeftToChild&) = delete;
  KeysLeftToChild& operator=(const KeysLeftToChild&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT};
  struct sigaction m_previous[std::size(kSignals)] = {};
  bool m_installed[std::size(kSignals)] = {};
};

// Owners of the spawn attributes and file actions.
struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};
struct SpawnActions {
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
};

}  // namespace

int RunProgram(const std::wstring& file, const std::wstring& directory,
               const std::wstring& parameters, const bool& wait) {
  const std::string path = ResolveAgainstCurrentFolder(ToNarrow(file));
  const std::string argument = ToNarrow(parameters);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  if (!argument.empty()) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnActions actions;
  const std::string folder = ToNarrow(directory);
  if (!folder.empty() && posix_spawn_file_actions_addchdir_np(&actions.value, folder.c_str()) != 0)
    return -1;

  // The program starts with default signal handling and nothing blocked, whatever our front end
  // changed for itself (the Updater catches Ctrl-C; a waiting Start ignores it).
  SpawnAttributes attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Set before the child exists: a key pressed as it starts must not end us first.
  std::optional<KeysLeftToChild> keys;
  if (wait) keys.emplace();
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), &actions.value, &attributes.value, argv.data(), environ) != 0)
    return -1;
  if (!wait) {
    ReapInBackground(pid);
    return -1;
  }
  return WaitForExitCode(pid);
}

std::wstring GetArgumentText(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text.push_back(' ');
    text += argv[i];
  }
  return ToWide(text);
}
