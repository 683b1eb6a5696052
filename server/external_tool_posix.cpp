/*
 * Runs an external tool to its end and reports how it went. posix_spawnp starts the tool with
 * standard input from /dev/null, and standard output and error share the write end of one pipe.
 * This side reads the pipe until end of file and then reaps the child, filling the ToolRun. Any
 * failure before the spawn returns a run whose `started` is false.
 */
#include "server/external_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_posix.h"

// The tool inherits this process's environment, whose PATH posix_spawnp searches.
extern char** environ;

namespace {

// Owner of the spawn's file actions.
struct SpawnActions {
  // Init and destroy are paired here, so every early return in RunTool frees the actions.
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

ToolRun RunTool(const std::vector<std::string>& argv, const std::string& folder) {
  ToolRun run;
  if (argv.empty()) return run;
  int ends[2];
  // O_CLOEXEC keeps both ends out of the child; only the dup2'd descriptors 1 and 2 survive exec.
  if (::pipe2(ends, O_CLOEXEC) != 0) return run;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.value, writeEnd.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.value, writeEnd.Get(), STDERR_FILENO);
  // addchdir_np is a non-standard extension; when it fails, no tool is started.
  if (!folder.empty() && posix_spawn_file_actions_addchdir_np(&actions.value, folder.c_str()) != 0) return run;

  std::vector<char*> arguments;
  // posix_spawnp takes non-const pointers; the strings in `argv` outlive the call.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, arguments[0], &actions.value, nullptr, arguments.data(), environ) != 0) return run;
  run.started = true;
  writeEnd = UniqueFd();  // so the read below ends when the tool does

  // The pipe is drained before waitpid; otherwise a tool writing more than the pipe holds would
  // block and never end.
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    // Reads interrupted by a signal are retried; end of file or any other error stops the read.
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  // A tool ended by a signal keeps exitCode -1.
  if (result == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}
