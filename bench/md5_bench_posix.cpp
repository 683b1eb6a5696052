// MD5 figure: GetFileMd5 against `openssl md5` on the same 1 GiB file in the page cache.
// Prints both speeds (median of several runs), their ratio, and last the line "md5_ratio <x> x".
//
// Options: --size-mib N (default 1024), --runs N (default 5). The file is kept in
// $KESTRUNE_BENCH_DIR (default $TMPDIR or /tmp, under kestrune-bench/) for later runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/md5.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

fs::path BenchFolder() {
  if (const char* dir = std::getenv("KESTRUNE_BENCH_DIR")) return dir;
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / "kestrune-bench";
}

// Writes `size` bytes of pseudo-random content unless a file of that size is already there.
bool EnsureFile(const fs::path& path, std::uint64_t size) {
  std::error_code error;
  if (fs::is_regular_file(path, error) && fs::file_size(path, error) == size) return true;
  fs::create_directories(path.parent_path(), error);
  const fs::path partial = path.string() + ".partial";
  {
    Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) return false;
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t written = 0; written < size;) {
      for (auto& word : chunk) {  // xorshift64
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        word = x;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, chunk.size() * 8));
      const auto* p = reinterpret_cast<const char*>(chunk.data());
      for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, p + done, n - done);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
      }
      written += n;
    }
  }
  return ::rename(partial.c_str(), path.c_str()) == 0;
}

// Reads the file once so that every timed run finds it in the page cache.
void WarmCache(const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<char> block(1 << 20);
  while (in.fd >= 0 && ::read(in.fd, block.data(), block.size()) > 0) {
  }
}

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `openssl md5 -r FILE`; its digest, or nothing when it failed. `cpu` receives the child's
// processor time.
std::optional<std::string> OpensslMd5(const fs::path& path, double& cpu) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  Fd readEnd(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string file = path.string();
  char arg0[] = "openssl", arg1[] = "md5", arg2[] = "-r";
  char* argv[] = {arg0, arg1, arg2, file.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) return std::nullopt;
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(readEnd.fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  cpu = CpuSeconds(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.size() < 32) return std::nullopt;
  return text.substr(0, 32);
}

template <typename F>
double Seconds(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sizeMib = 1024;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) sizeMib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  if (sizeMib == 0 || runs <= 0) {
    std::fprintf(stderr, "usage: md5_bench [--size-mib N] [--runs N]\n");
    return 2;
  }

  const fs::path file = BenchFolder() / ("md5-" + std::to_string(sizeMib) + "MiB.bin");
  if (!EnsureFile(file, sizeMib << 20)) {
    std::fprintf(stderr, "md5_bench: cannot write %s\n", file.c_str());
    return 1;
  }
  WarmCache(file);

  // Wall-clock time is the figure; processor time is shown too, being less disturbed when other
  // work shares the machine.
  std::vector<double> ours, theirs, oursCpu, theirsCpu;
  for (int run = 0; run < runs; ++run) {
    // Alternating keeps both sides under the same machine load.
    std::optional<std::string> a, b;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    ours.push_back(Seconds([&] { a = GetFileMd5(file.string()); }));
    ::getrusage(RUSAGE_SELF, &after);
    oursCpu.push_back(CpuSeconds(after) - CpuSeconds(before));
    double childCpu = 0;
    theirs.push_back(Seconds([&] { b = OpensslMd5(file, childCpu); }));
    theirsCpu.push_back(childCpu);
    if (!a || !b || *a != *b) {
      std::fprintf(stderr, "md5_bench: digests differ: ours %s, openssl %s\n", a ? a->c_str() : "(none)",
                   b ? b->c_str() : "(none)");
      return 1;
    }
  }

  const double mib = static_cast<double>(sizeMib);
  const double ourSpeed = mib / Median(ours);
  const double theirSpeed = mib / Median(theirs);
  std::printf("MD5 of a %llu MiB file in the page cache, median of %d runs\n",
              static_cast<unsigned long long>(sizeMib), runs);
  const double ourCpuSpeed = mib / Median(oursCpu);
  const double theirCpuSpeed = mib / Median(theirsCpu);
  std::printf("               wall-clock     processor time\n");
  std::printf("  GetFileMd5   %8.1f MiB/s  %8.1f MiB/s\n", ourSpeed, ourCpuSpeed);
  std::printf("  openssl md5  %8.1f MiB/s  %8.1f MiB/s\n", theirSpeed, theirCpuSpeed);
  std::printf("  ratio        %8.3f        %8.3f\n", ourSpeed / theirSpeed, ourCpuSpeed / theirCpuSpeed);
  std::printf("md5_ratio %.3f x\n", ourSpeed / theirSpeed);
  return 0;
}
