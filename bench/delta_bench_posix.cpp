// The delta step without the network, on a file of real binaries (the system's libraries and
// programs): for each change, the share of the file a player would fetch, the ranges and requests
// it takes, and the client's CPU for the step (cutting and matching the old file, building the new
// one, checking fetched chunks and the whole file's SHA-256) against one SHA-256 pass of the new
// file; and the server's time to build a map. Leaves each change's old and new file in the folder
// as <change>.old and <change>.new, for bench/delta_figures.sh to compare with xdelta3.
//
// Usage: delta_bench FOLDER [--size-mib N (default 256)] [--from DIR ...(default /usr/lib, /usr/bin)]
// Prints the details and figure lines "<name> <value> <unit>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "data/sha256.h"
#include "engine/delta_assembly.h"
#include "engine/delta_plan.h"
#include "engine/file_destination.h"
#include "engine/read_fully.h"
#include "protocol/chunk_map.h"

namespace {

namespace fs = std::filesystem;

// Processor time of this process so far: in user mode alone (the hashing and matching), and with
// the system's time (reading and writing the files) added.
struct Cpu {
  double user = 0;
  double total = 0;
  Cpu operator-(const Cpu& other) const { return {user - other.user, total - other.total}; }
};

Cpu CpuNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

double CpuSeconds() { return CpuNow().total; }

// The run of `runs` with the least user time: the machine's other work only ever adds to it.
template <typename F>
Cpu Least(int runs, F run) {
  Cpu best{1e30, 1e30};
  for (int i = 0; i < runs; ++i) {
    const Cpu before = CpuNow();
    if (!run()) return {-1, -1};
    const Cpu spent = CpuNow() - before;
    if (spent.user < best.user) best = spent;
  }
  return best;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Regular files under `folders`, in name order, concatenated to `size` bytes.
std::string RealBinaries(const std::vector<std::string>& folders, std::size_t size) {
  std::vector<fs::path> files;
  for (const std::string& folder : folders) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         it != end; it.increment(error)) {
      if (error) break;
      if (it->is_regular_file(error) && !it->is_symlink(error) && it->file_size(error) >= 4096) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  std::string bytes;
  bytes.reserve(size);
  for (const fs::path& file : files) {
    if (bytes.size() >= size) break;
    std::ifstream in(file, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bytes.resize(std::min(bytes.size(), size));
  return bytes;
}

std::string RandomBytes(std::size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// One release's change: 1% of the file overwritten in scattered 4 KiB blocks (unless only the
// insertion), and 4 KiB inserted at 1 MiB.
std::string Changed(std::string bytes, std::uint32_t seed, bool scattered) {
  std::mt19937 random(seed);
  if (scattered) {
    for (std::size_t i = 0, blocks = bytes.size() / 100 / 4096; i < blocks; ++i) {
      bytes.replace(random() % (bytes.size() - 4096), 4096, RandomBytes(4096, random));
    }
  }
  bytes.insert(1u << 20, RandomBytes(4096, random));
  return bytes;
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Ranges read from the new file on disk, as a server would send them.
class FileFetcher : public RangeFetcher {
 public:
  explicit FileFetcher(const fs::path& path) { m_file.OpenShared(path.wstring()); }
  bool Begin(const std::vector<DeltaRange>&) override { return m_file.IsOpen(); }
  bool Read(std::uint64_t offset, char* data, std::size_t size) override {
    return m_file.Seek(offset) && ReadFully(m_file, data, size);
  }

 private:
  InputFile m_file;
};

struct Change {
  const char* name;
  std::string old;
  std::string updated;
};

bool Measure(const fs::path& folder, const Change& change, const Cpu& shaCpu, std::vector<std::string>& figures) {
  const fs::path oldPath = folder / (std::string(change.name) + ".old");
  const fs::path newPath = folder / (std::string(change.name) + ".new");
  Write(oldPath, change.old);
  Write(newPath, change.updated);

  // The server's side: the map of the new file, read from disk, in CPU time (one thread) so that
  // other work on the machine does not count. update-server has the file's SHA-256 already.
  const Sha256Digest sha = *Sha256::Of(change.updated);
  double mapCpu = CpuSeconds();
  const auto builder = ChunkMapBuilder::For(change.updated.size(), sha);
  {
    InputFile in;
    if (!in.OpenShared(newPath.wstring())) return false;
    std::string buffer(1 << 20, '\0');
    for (std::int64_t got; (got = in.Read(buffer.data(), buffer.size())) > 0;) builder->Feed(buffer.data(), static_cast<std::size_t>(got));
  }
  const std::optional<std::string> map = builder->Finish();
  const double mapSeconds = CpuSeconds() - mapCpu;
  if (!map) return false;

  // The client's side, from opening the old file to the new file's SHA-256.
  DeltaPlanResult planned;
  DeltaAssemblyResult assembled;
  double planUser = 0;
  const double wall = WallSeconds();
  const Cpu step = Least(3, [&] {
    const Cpu start = CpuNow();
    InputFile local;
    if (!local.OpenShared(oldPath.wstring())) {
      std::fprintf(stderr, "%s: cannot open the old file\n", change.name);
      return false;
    }
    planned = PlanDelta(change.updated.size(), sha, *map, local);
    if (!planned.plan) {
      std::fprintf(stderr, "%s: no plan (error %d, map error %d)\n", change.name, static_cast<int>(planned.error),
                   static_cast<int>(planned.mapError));
      return false;
    }
    planUser = (CpuNow() - start).user;
    FileFetcher fetcher(newPath);
    FileDestination destination(0, change.name, change.name, "0123456789abcdef0123456789abcdef", true, false);
    assembled = AssembleDelta(*planned.plan, local, fetcher, destination);
    const std::optional<Sha256Digest> written = destination.Digests().sha->Finish();
    destination.Discard();
    if (assembled.outcome != DeltaOutcome::Assembled || written != sha) {
      std::fprintf(stderr, "%s: assembly outcome %d, %s\n", change.name, static_cast<int>(assembled.outcome),
                   written == sha ? "the file's SHA-256" : "another SHA-256");
      return false;
    }
    return true;
  });
  const double stepWall = (WallSeconds() - wall) / 3;
  if (step.user < 0) return false;

  const DeltaPlan& plan = *planned.plan;
  const double size = static_cast<double>(change.updated.size());
  const double share = static_cast<double>(plan.fetchBytes) / size;
  std::printf("%-10s fetch %.4f of %.0f MiB (%llu bytes, %zu ranges, %zu requests), map %zu bytes; step %.2f s user "
              "(plan %.2f), %.2f s with system (%.2f s wall); one SHA-256 pass %.2f s user, %.2f s with system: "
              "%.2fx user, %.2fx with system; map built in %.2f s CPU (%.2f s/GiB)\n",
              change.name, share, size / 1048576, static_cast<unsigned long long>(plan.fetchBytes), plan.ranges.size(),
              plan.requestSizes.size(), map->size(), step.user, planUser, step.total, stepWall, shaCpu.user, shaCpu.total,
              step.user / shaCpu.user, step.total / shaCpu.total, mapSeconds, mapSeconds / (size / 1073741824.0));
  const std::string name = std::string("delta_") + change.name;
  char line[160];
  std::snprintf(line, sizeof line, "%s_fetch_share %.4f x", name.c_str(), share);
  figures.push_back(line);
  std::snprintf(line, sizeof line, "%s_requests %zu n", name.c_str(), plan.requestSizes.size());
  figures.push_back(line);
  std::snprintf(line, sizeof line, "%s_ranges %zu n", name.c_str(), plan.ranges.size());
  figures.push_back(line);
  std::snprintf(line, sizeof line, "%s_cpu_ratio %.2f x", name.c_str(), step.user / shaCpu.user);
  figures.push_back(line);
  std::snprintf(line, sizeof line, "%s_cpu_system_ratio %.2f x", name.c_str(), step.total / shaCpu.total);
  figures.push_back(line);
  std::snprintf(line, sizeof line, "%s_map_build_s_per_gib %.2f s", name.c_str(), mapSeconds / (size / 1073741824.0));
  figures.push_back(line);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: delta_bench FOLDER [--size-mib N] [--from DIR ...]\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::size_t sizeMib = 256;
  std::vector<std::string> from;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) sizeMib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--from") == 0) from.push_back(argv[i + 1]);
  }
  if (from.empty()) from = {"/usr/lib", "/usr/bin"};
  const std::size_t size = sizeMib << 20;
  const std::string release0 = RealBinaries(from, size);
  if (release0.size() < size) {
    std::fprintf(stderr, "only %zu bytes of binaries found\n", release0.size());
    return 1;
  }
  std::error_code error;
  fs::create_directories(folder, error);
  fs::current_path(folder, error);  // the destination's temporary file goes there
  if (error) return 1;

  const std::string release1 = Changed(release0, 1, true);
  const std::string release3 = Changed(Changed(release1, 2, true), 3, true);
  const Change changes[] = {
      {"scattered", release0, release1},
      {"insertion", release0, Changed(release0, 4, false)},
      {"behind3", release0, release3},
  };
  std::vector<std::string> figures;
  for (const Change& change : changes) {
    // One SHA-256 pass of the new file, as the client's whole-file check reads it.
    const fs::path newPath = folder / (std::string(change.name) + ".new");
    Write(newPath, change.updated);
    const Cpu shaCpu = Least(3, [&] {
      InputFile in;
      Sha256 sha;
      if (!in.OpenShared(newPath.wstring())) return false;
      std::string buffer(1 << 20, '\0');
      for (std::int64_t got; (got = in.Read(buffer.data(), buffer.size())) > 0;) sha.Update(buffer.data(), static_cast<std::size_t>(got));
      return sha.Finish().has_value();
    });
    if (shaCpu.user < 0) return 1;
    if (!Measure(folder, change, shaCpu, figures)) {
      std::fprintf(stderr, "%s: the delta step failed\n", change.name);
      return 1;
    }
  }
  for (const std::string& line : figures) std::printf("%s\n", line.c_str());
  return 0;
}
