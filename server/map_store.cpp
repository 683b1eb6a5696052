/*
 * Builds and keeps the chunk maps of large published files on one worker thread. MapOf, called
 * from the server's threads, answers from m_stored or queues the file once. Run takes the maps
 * already in the folder, then drains the queue through Build, which opens the file through the
 * catalog and maps it only if its identity matches before and after reading. Build writes the map
 * to a temporary file, renames it into place and records it through Register. OpenMap later serves
 * a map by its own digest, but only while the file on disk is still the one that was checked.
 */
#include "server/map_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/file_identity_posix.h"
#include "protocol/chunk_map.h"

namespace {

// TakeExisting only accepts names made of 64 hex characters followed by this suffix, the form
// PathOf writes.
constexpr char kSuffix[] = ".kcmap";
// BuildChunkMap reads 1 MiB at a time, so memory stays the same whatever the file's size, and a
// stop is noticed within one block.
constexpr std::size_t kReadBlock = 1u << 20;

// Reads all of `fd` from byte 0; false on an error.
bool ReadAll(int fd, std::string& bytes, std::uint64_t size) {
  // Resizing also truncates, so a second call on the same string reads again from byte 0. A zero
  // return, meaning end of file before `size` bytes, counts as a failure.
  bytes.resize(size);
  for (std::uint64_t at = 0; at < size;) {
    const ssize_t got = ::pread(fd, bytes.data() + at, size - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// A reader's sink that wants nothing but the checks.
class CheckOnly : public ChunkMapSink {
 public:
  // Every callback accepts, so only the reader's own checks of order, sizes and digests decide.
  bool OnHeader(const ChunkMapHeader&) override { return true; }
  bool OnChunk(std::uint32_t, std::uint64_t, std::uint32_t, const ChunkHash&) override { return true; }
  bool OnSubBlock(std::uint32_t, std::uint32_t, std::uint64_t) override { return true; }
};

}  // namespace

// ChunkMapBuilder::For gives null for a file that cannot have a map, which yields nothing.
// `stopped` is asked after each block, not before the first.
std::optional<std::string> BuildChunkMap(int fd, std::uint64_t size, const Sha256Digest& sha256,
                                         const std::function<bool()>& stopped) {
  const std::unique_ptr<ChunkMapBuilder> builder = ChunkMapBuilder::For(size, sha256);
  if (!builder) return std::nullopt;
  std::string block(kReadBlock, '\0');
  for (std::uint64_t at = 0; at < size;) {
    const ssize_t got = ::pread(fd, block.data(), std::min<std::uint64_t>(block.size(), size - at), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    builder->Feed(block.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
    if (stopped && stopped()) return std::nullopt;
  }
  return builder->Finish();
}

std::optional<Sha256Digest> CheckChunkMapFile(const std::string& path, const Sha256Digest& file, struct stat* info) {
  // O_NOFOLLOW refuses a symlink planted in the folder, and the later S_ISREG check refuses
  // anything but a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  std::string map;
  if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      !ReadAll(fd.Get(), map, kChunkMapHeaderSize)) {
    return std::nullopt;
  }
  // Never read more than a map of the file it names can be.
  const std::optional<ChunkMapHeader> header = PeekChunkMapHeader(map);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // The header's file size bounds the whole read, so an oversized file in the folder is never
  // loaded into memory. The second ReadAll reads again from byte 0, so `map` then holds the whole
  // file, header included.
  if (!header || size > MaxChunkMapSize(header->fileSize) || !ReadAll(fd.Get(), map, size)) return std::nullopt;
  // Whole, well formed and of this file, as a client's reader will check it.
  CheckOnly sink;
  ChunkMapReader reader(header->fileSize, file, sink);
  // The digest is taken over the same bytes the reader checks, so the digest a listing names
  // matches the bytes that passed. `info` is written only on success.
  const std::optional<Sha256Digest> digest = Sha256::Of(map);
  if (!reader.Feed(map) || !reader.Finish() || !digest) return std::nullopt;
  if (info) *info = status;
  return digest;
}

// Reads only the header and checks nothing else: a cut-short map still names its file.
std::optional<Sha256Digest> FileOfChunkMap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string header(kChunkMapHeaderSize, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return std::nullopt;
  const std::optional<ChunkMapHeader> fields = PeekChunkMapHeader(header);
  if (!fields) return std::nullopt;
  return fields->fileSha256;
}

// Example: "/s/digests" gives "/s/maps", "/s/x.digests" gives "/s/x.maps", and "/s/store" gives
// "/s/store.maps".
std::string MapFolderBeside(const std::string& digestFile) {
  constexpr std::string_view kDigests = "digests";
  const std::string_view name(digestFile);
  if (name.size() >= kDigests.size() && name.substr(name.size() - kDigests.size()) == kDigests) {
    return digestFile.substr(0, digestFile.size() - kDigests.size()) + "maps";
  }
  return digestFile + ".maps";
}

MapStore::MapStore(GameCatalog& catalog, std::string folder, std::function<void()> ready)
    : m_catalog(catalog), m_folder(std::move(folder)), m_ready(std::move(ready)) {}

// m_stop is set under the lock so the worker's wait predicate and Build's stop check both see it;
// a map mid-build is abandoned after its current block.
MapStore::~MapStore() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void MapStore::Start() {
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (...) {
    // Out of threads: no maps, and clients fetch whole files.
  }
}

std::string MapStore::PathOf(const Sha256Digest& file) const { return m_folder + "/" + Sha256ToHex(file) + kSuffix; }

// The m_queued insert dedups requests for a digest queued or being built. After a stop, nothing is
// queued.
std::optional<Sha256Digest> MapStore::MapOf(const MapWanted& file) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (const auto found = m_stored.find(file.sha256); found != m_stored.end()) return found->second.map;
  if (!m_stop && m_queued.insert(file.sha256).second) {
    m_queue.push_back(file);
    m_wake.notify_one();
  }
  return std::nullopt;
}

// The file digest and identity are copied under the lock; the open and fstat run outside it.
bool MapStore::OpenMap(const Sha256Digest& map, UniqueFd& fd, struct stat& info) const {
  Sha256Digest file;
  FileIdentity identity;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_byMap.find(map);
    if (found == m_byMap.end()) return false;
    file = found->second;
    identity = m_stored.at(file).identity;
  }
  fd = UniqueFd(::open(PathOf(file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Only the bytes whose digest was taken: a map file changed since is not served.
  return fd.Valid() && ::fstat(fd.Get(), &info) == 0 && IdentityOf(info) == identity;
}

// `built` is true once a map has been stored since the last `m_ready`. The callback runs with the
// lock released, so it can call MapOf without deadlocking on m_lock.
void MapStore::Run() {
  try {
    std::error_code error;
    std::filesystem::create_directories(m_folder, error);
    TakeExisting();
    bool built = false;
    for (;;) {
      MapWanted next;
      {
        std::unique_lock<std::mutex> lock(m_lock);
        if (built && m_queue.empty()) {
          lock.unlock();
          if (m_ready) m_ready();
          built = false;
          lock.lock();
        }
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) return;
        next = std::move(m_queue.front());
        m_queue.pop_front();
      }
      Build(next);
      std::lock_guard<std::mutex> guard(m_lock);
      // A file that got no map, for example because it was too small or changed while read, leaves
      // `built` as it was. It is erased from m_queued, so a later MapOf queues it again.
      built = built || m_stored.count(next.sha256) > 0;
      m_queued.erase(next.sha256);
    }
  } catch (...) {
    // Out of memory: the maps made so far stay; the rest are fetched whole.
  }
}

// Entries whose names do not match, or whose maps fail Register, are deleted. A stop is checked
// after each entry.
void MapStore::TakeExisting() {
  std::error_code error;
  for (std::filesystem::directory_iterator it(m_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::optional<Sha256Digest> file =
        name.size() == 64 + sizeof kSuffix - 1 && name.substr(64) == kSuffix ? Sha256FromHex(name.substr(0, 64)) : std::nullopt;
    if (file) {
      if (!Register(it->path().string(), *file)) std::remove(it->path().c_str());
    } else if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
      std::remove(it->path().c_str());  // a map cut short by a stop
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) return;
  }
}

// The identity is stored with the digest so that OpenMap can refuse the file if it is later
// replaced.
bool MapStore::Register(const std::string& path, const Sha256Digest& file) {
  struct stat info {};
  const std::optional<Sha256Digest> digest = CheckChunkMapFile(path, file, &info);
  if (!digest) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  m_stored[file] = Stored{*digest, IdentityOf(info)};
  m_byMap[*digest] = file;
  return true;
}

void MapStore::Build(const MapWanted& file) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Also covers a map found by TakeExisting after the file was queued.
    if (m_stored.count(file.sha256) > 0) return;  // asked for again before the first was made
  }
  UniqueFd fd;
  struct stat info {};
  // The file's digest is known for the bytes of one identity: only those bytes get a map, and their
  // SHA-256 is not computed again.
  if (m_catalog.OpenFile(file.game, file.platform, file.dir, file.fileName, fd, info) != LookupStatus::Ok ||
      !(IdentityOf(info) == file.identity)) {
    return;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // Files below the threshold travel in the pack and get no map.
  if (size < kMapThreshold) return;
  const std::optional<std::string> map = BuildChunkMap(fd.Get(), size, file.sha256, [this] {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stop;
  });
  // A file changed while it was read gets its map when a listing names its new digest.
  struct stat after {};
  // A changed identity after reading means the map may describe mixed bytes, so it is dropped.
  if (!map || ::fstat(fd.Get(), &after) != 0 || !(IdentityOf(after) == file.identity)) return;
  const std::string path = PathOf(file.sha256);
  // Writing to `.tmp` and renaming means the final name only ever holds a whole map; a `.tmp` left
  // by a stop is removed by TakeExisting.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(map->data(), static_cast<std::streamsize>(map->size()));
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
  } else if (!Register(path, file.sha256)) {
    std::remove(path.c_str());
  }
}
