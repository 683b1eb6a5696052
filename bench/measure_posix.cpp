// Runs one command and reports what the shell's own timing cannot: the command's peak memory.
//
//   bench_measure RESULT_FILE COMMAND [ARGS...]
//
// The command inherits the current folder, environment and standard streams. RESULT_FILE receives
// one line "<exit code> <wall seconds> <max RSS KiB>"; the exit code is -1 when the command was
// killed by a signal or could not be started. The peak memory is the command's own (and that of
// any child it waited for), not that of children it left running.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_measure RESULT_FILE COMMAND [ARGS...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int exitCode = -1;
  rusage usage{};
  if (::posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) == 0) {
    int status = 0;
    pid_t waited;
    while ((waited = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    if (waited == pid && WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  } else {
    std::fprintf(stderr, "bench_measure: cannot start %s\n", argv[2]);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) return 2;
  std::fprintf(out, "%d %.6f %ld\n", exitCode, seconds, usage.ru_maxrss);
  const bool written = std::fclose(out) == 0;
  return written ? 0 : 2;
}
