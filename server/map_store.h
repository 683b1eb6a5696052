#pragma once
// The chunk maps of the published large files (protocol/chunk_map.h), built on a worker thread of
// their own and kept in a folder beside the digests, one file per map named by the SHA-256 of the
// file it describes: a file published again unchanged, under any name, finds its map ready. A
// listing names a map only once it is ready; until then clients fetch the file whole.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/fd_posix.h"
#include "common/files.h"
#include "data/sha256.h"
#include "server/game_catalog.h"
#include "server/pack_layout.h"

// Files from the pack's limit on get a map: smaller ones travel in the pack.
inline constexpr std::uint64_t kMapThreshold = kPackedFileLimit;

// Where the maps go for a given digests file: "digests" becomes "maps", "X.digests" "X.maps",
// anything else gets ".maps" added.
std::string MapFolderBeside(const std::string& digestFile);

// A published file whose map is wanted, by the names a catalog opens it with.
struct MapWanted {
  std::string game;
  std::string platform;
  std::string dir;
  std::string fileName;
  Sha256Digest sha256{};
  FileIdentity identity;  // of the bytes whose digest is `sha256`
};

// What names the maps in a listing's lines: update-server's store, which builds them in the
// background, or an export's, which builds them before it writes the listing.
class ChunkMapSource {
 public:
  virtual ~ChunkMapSource() = default;
  // The SHA-256 of the file's map when there is one to name; nothing otherwise.
  virtual std::optional<Sha256Digest> MapOf(const MapWanted& file) = 0;
};

// The map of the `size` bytes of `fd`, whose SHA-256 is `sha256` (not computed again); nothing
// when a read fails, `stopped` says so between reads, or the file cannot have a map.
std::optional<std::string> BuildChunkMap(int fd, std::uint64_t size, const Sha256Digest& sha256,
                                         const std::function<bool()>& stopped = {});

// The map's own SHA-256 when the file at `path` is a whole, well-formed map of the file whose
// SHA-256 is `file`, read as it was when checked (`info`); nothing otherwise.
std::optional<Sha256Digest> CheckChunkMapFile(const std::string& path, const Sha256Digest& file, struct stat* info = nullptr);

// The SHA-256 of the file a map describes, from the map's header at `path`; nothing when it has none.
std::optional<Sha256Digest> FileOfChunkMap(const std::string& path);

class MapStore : public ChunkMapSource {
 public:
  // `folder` is created when missing; `catalog` opens the files to map. `ready` runs on the worker
  // after it has made one or more maps and has nothing more to do, so listings can name them.
  MapStore(GameCatalog& catalog, std::string folder, std::function<void()> ready = {});
  ~MapStore();  // stops after the map being built and joins
  MapStore(const MapStore&) = delete;
  MapStore& operator=(const MapStore&) = delete;

  // Starts the worker: it takes the maps already in the folder, then builds what is asked for.
  void Start();

  // The SHA-256 of the map of the file with this digest when it is ready; otherwise the file is
  // queued for one (once) and nothing is returned.
  std::optional<Sha256Digest> MapOf(const MapWanted& file) override;

  // Opens the map whose own SHA-256 is `map`, as it was when checked; false when there is none.
  bool OpenMap(const Sha256Digest& map, UniqueFd& fd, struct stat& info) const;

 private:
  struct Stored {
    Sha256Digest map{};
    FileIdentity identity;  // of the map's file when its digest was taken
  };

  void Run();
  void TakeExisting();
  void Build(const MapWanted& file);
  // Checks the map file at `path` and makes it known; false when it is not the file's map.
  bool Register(const std::string& path, const Sha256Digest& file);
  std::string PathOf(const Sha256Digest& file) const;

  GameCatalog& m_catalog;
  const std::string m_folder;
  const std::function<void()> m_ready;

  // Guards m_stored, m_byMap, m_queue, m_queued and m_stop: listings and map requests on the
  // server's threads, the worker on its own.
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::map<Sha256Digest, Stored> m_stored;       // by the file's SHA-256
  std::map<Sha256Digest, Sha256Digest> m_byMap;  // the file's SHA-256 by its map's
  std::deque<MapWanted> m_queue;
  std::set<Sha256Digest> m_queued;  // files queued or being mapped
  bool m_stop = false;
  std::thread m_thread;
};
