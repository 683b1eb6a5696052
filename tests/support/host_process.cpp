/*
 * Starts test programs and collects what they print. One spawn helper gives each program its own
 * process group, stdin from /dev/null, and stdout and stderr together on a pipe or in a file, with
 * the test's environment plus extras. RunProgramToEnd reads until the program is reaped,
 * BackgroundProgram reads lines until it is killed, and Child is polled for its exit. UpdateServer
 * takes its address from the server's "listening on" line.
 */
#include "tests/support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "tests/support/test_support.h"

extern char** environ;

namespace testsupport {
namespace {

// Variables are keyed by name, so an `extra` entry replaces an inherited one of the same name;
// entries without '=' are dropped, and the result is sorted by name.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : extra) merged[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// Spawns argv in a process group of its own, stdin from /dev/null, stdout and stderr on the pipe
// `outputFd` (its read end is returned there) or into the file `outputFile`.
pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& folder,
            const std::map<std::string, std::string>& environment, int* outputFd,
            const std::filesystem::path& outputFile = {}) {
  int pipeFds[2] = {-1, -1};
  // Both ends are close-on-exec, so the child keeps only the copy dup2 puts on descriptor 1; a
  // pipe failure returns -1 before any spawn.
  if (outputFd && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFd) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // This runs after descriptor 1 is set up, so stderr joins whichever target stdout got.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // killable as a group
  // Group 0 makes the child's own pid its group id, which is why kill(-pid) reaches it and
  // anything it starts.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = MergedEnvironment(environment);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A nonzero result means no process was started, and pid is forced to -1.
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (!outputFd) return pid;
  // The parent drops its write end; while it held one, reads would never see end of file.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return -1;
  }
  *outputFd = pipeFds[0];
  return pid;
}

}  // namespace

ProgramRun RunProgramToEnd(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                           const std::map<std::string, std::string>& environment, std::chrono::seconds timeout) {
  ProgramRun run;
  int output = -1;
  const pid_t pid = Spawn(argv, folder, environment, &output);
  if (pid < 0) return run;
  // The run is over when the program ends, not when the pipe closes: a process it started (a
  // Wine service, say) may hold the pipe open long after. What is left is drained briefly.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::steady_clock::time_point drainUntil;
  int status = 0;
  bool reaped = false;
  bool pipeOpen = true;
  char buffer[4096];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      drainUntil = now + std::chrono::milliseconds(500);
    }
    if (reaped && (!pipeOpen || now >= drainUntil)) break;
    if (!reaped && now >= deadline) {
      // On timeout the whole group is killed, and the program is then reaped so no zombie is left.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);  // killed: no exit code
      break;
    }
    if (!pipeOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd descriptor{output, POLLIN, 0};
    // The 50 ms poll bounds each turn, so exit and deadline are checked even while the program is
    // silent.
    if (poll(&descriptor, 1, 50) > 0) {
      const ssize_t count = read(output, buffer, sizeof buffer);
      if (count <= 0) {
        pipeOpen = false;
      } else {
        run.output.append(buffer, static_cast<std::size_t>(count));
      }
    }
  }
  close(output);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                                     const std::map<std::string, std::string>& environment) {
  m_pid = Spawn(argv, folder, environment, &m_output);
}

BackgroundProgram::~BackgroundProgram() { Kill(); }

void BackgroundProgram::Kill() {
  if (m_pid > 0) {
    // SIGTERM goes to the group and to the program itself.
    kill(-m_pid, SIGTERM);
    kill(m_pid, SIGTERM);
    int status = 0;
    // Up to 50 checks 20 ms apart, about one second, before the group is killed outright and
    // reaped by a blocking wait.
    for (int i = 0; i < 50 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
      kill(-m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }
  if (m_output >= 0) {
    close(m_output);
    m_output = -1;
  }
}

std::optional<std::string> BackgroundProgram::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[1024];
  for (;;) {
    std::size_t newline;
    // Buffered complete lines are consumed first, and non-matching ones are discarded; a partial
    // last line stays in m_pending for the next read or call.
    while ((newline = m_pending.find('\n')) != std::string::npos) {
      std::string line = m_pending.substr(0, newline);
      m_pending.erase(0, newline + 1);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (m_output < 0 || left.count() <= 0) return std::nullopt;
    pollfd descriptor{m_output, POLLIN, 0};
    // The poll waits only for the time left, so repeated reads stay within `timeout`.
    if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t count = read(m_output, buffer, sizeof buffer);
    // End of file or a read error ends the wait; unterminated text stays pending.
    if (count <= 0) return std::nullopt;
    m_pending.append(buffer, static_cast<std::size_t>(count));
  }
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
             const std::filesystem::path& folder, const std::filesystem::path& output) {
  m_pid = Spawn(argv, folder, environment, nullptr, output);
}

Child::~Child() {
  if (m_pid > 0) {
    // Only a child not yet seen to end is killed; HasEnded sets m_pid to -1 once it is reaped.
    kill(-m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!HasEnded()) {
    // A pid of 0 or less without m_ended means the spawn failed, so there is nothing to wait for.
    if (m_pid <= 0 || std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return m_exitCode;
}

bool Child::HasEnded() {
  if (m_ended) return true;
  int status = 0;
  // waitpid reaps the child, so this succeeds once; m_ended and m_exitCode keep the result, and a
  // death by signal leaves m_exitCode empty.
  if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
  m_pid = -1;
  m_ended = true;
  if (WIFEXITED(status)) m_exitCode = WEXITSTATUS(status);
  return true;
}

std::string Capture(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
    pclose(pipe);
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Empty lines are dropped: "a\n\nb\n" gives {"a", "b"}.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string AddressFromListeningLine(const std::string& line) {
  const std::string marker = "http://";
  const auto at = line.find(marker);
  return at == std::string::npos ? std::string() : line.substr(at + marker.size());
}

namespace {

std::vector<std::string> ServerCommand(const std::filesystem::path& root, const std::filesystem::path& state,
                                       const std::vector<std::string>& options) {
  // Port 0 lets the system pick a free port, which the server then reports in the line the
  // constructor waits for.
  std::vector<std::string> argv = {(ProgramFolder() / "update-server").string(), "--root", root.string(), "--listen",
                                   "127.0.0.1:0", "--digests", (state / "digests").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

}  // namespace

UpdateServer::UpdateServer(const std::filesystem::path& root, const std::vector<std::string>& options)
    : m_program(ServerCommand(root, m_state.path(), options)) {
  // With no such line within WaitForLine's default 20 seconds, the address stays empty and ok() is
  // false.
  if (auto line = m_program.WaitForLine("listening on")) m_address = AddressFromListeningLine(*line);
}

std::vector<std::string> WineCommand() {
  return {(SourceFolder() / "scripts" / "wine-run.sh").string()};
}

}  // namespace testsupport
