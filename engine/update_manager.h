#pragma once
// The update engine: one update run against the update server on a worker thread, its listing,
// its progress state, and the self-update of the Updater.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/names.h"
#include "common/run_log.h"
#include "data/ed25519.h"
#include "engine/digest_cache.h"
#include "engine/md5_value.h"
#include "engine/partial_record.h"
#include "protocol/extended_listing.h"
#include "protocol/listing_parser.h"
#include "transport/server_connection.h"

enum UpdateResult {
  UPDATE_FAILED = 0,
  UPDATE_DONE = 1,
  UPDATE_ABORTED = 2,
  UPDATE_STAGED = 3,
  UPDATE_GAME_RUNNING = 4,
  UPDATE_NO_CONNECTION = 5,
};

// Outcome of the last run or replacement. Written by the worker during a run; read by the
// user-interface thread only after the worker has ended.
extern int g_updateResult;

// Set by the worker when a listing or a download failed the publisher's signature or digest
// check; the player is then told the update could not be verified. Read after the worker ended.
extern bool g_updateUnverified;

inline constexpr std::uint32_t kDownloadChunkSize = 10240;

// Files fetched at once: KESTRUNE_PARALLEL_DOWNLOADS of the environment, else the build's setting
// of the same name (8 unless set); clamped to 1..16, one per download slot.
int ParallelDownloads();

// The largest listing body our client reads (100,000 files and more); a longer one is refused.
inline constexpr std::size_t kMaxListingBody = 64u * 1024 * 1024;

// What the progress display shows, copied under the lock in one go.
struct ProgressSnapshot {
  std::int32_t total = 0;
  std::int32_t done = 0;
  std::optional<std::string> currentFile;
  std::int64_t size = -1;
  std::int64_t received = -1;
  // Bytes of file bodies received in this run, and the sum of the sizes known so far of the
  // files it fetches; bytesTotalComplete once that sum covers every file of the run.
  std::int64_t bytesDone = 0;
  std::int64_t bytesTotal = 0;
  bool bytesTotalComplete = false;
};

class ListingReader;

// True when some line of a listing body is a directory header by its prefix (dir: in any
// letter case, followed by something), valid or not.
bool HasDirectoryHeader(const char* body, std::size_t length);

class UpdateManager {
 public:
  struct DirInfo {
    std::string name;
    std::int32_t count = 0;
    // File name -> listed digest; narrow names and 16-byte digests, as a listing may name
    // 100,000 files.
    std::map<std::string, Md5Value> files;
    // Size and SHA-256 of the files a run may fetch whose lines carried them (extended listings).
    std::map<std::string, ExtendedFileFields> extended;
  };

  UpdateManager();
  virtual ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // Starts one run on the worker thread; true when the thread was created.
  bool StartUpdate();
  // True while the worker thread of the run has not ended.
  bool IsWorkerRunning() const;
  bool HasWorker() const;
  // Blocks until the worker has ended (no-op without a worker).
  void WaitForWorker();
  // Asks the run to stop at its next chance.
  void RequestAbort();
  ProgressSnapshot TakeSnapshot();

  // The run, in order; public for the tests.
  void Run();
  bool RequestListing(const std::string& gameName);
  // Reads a received listing body into m_dirs as RequestListing reads a streamed one (checked with
  // the run's keys when it has any); false (and an empty listing) when it is rejected.
  bool AcceptListing(const char* body, std::size_t length);
  // The publisher's keys the run checks listings with (none: listings are not checked), and the
  // highest release the game folder has accepted. Set by Run from the settings; public for tests.
  void SetUpdateKeys(std::vector<Ed25519PublicKey> keys, std::uint64_t minimumRelease);
  // The release of the listing this run accepted (0 when unsigned or none).
  std::uint64_t AcceptedRelease() const { return m_acceptedRelease; }
  void ClearListing();
  bool IsFileOutdated(const Md5Value& digest, const std::string& fileName);
  // Fetches `name` into `target`; only bytes that match `digest` are put in place.
  bool DownloadFile(DirInfo& dir, const std::string& name, const std::string& target,
                    const Md5Value& digest);
  bool SyncAllFiles();
  bool SyncNamedFile(const std::wstring& listedName, const std::wstring& target, bool force);
  bool StageSelfUpdate();
  // Replace mode: puts the staged Updater and settings in place.
  void ReplaceSelf();

  const std::vector<std::unique_ptr<DirInfo>>& Listing() const { return m_dirs; }

 private:
  static void UpdateThreadProc(UpdateManager* manager);
  // The steps of Run between loading and saving the digest record.
  void RunSteps();
  bool IsAbortRequested();
  // One file's download through a free download slot: its requests, retries and resumption.
  // UPDATE_DONE when the listed bytes are in place, else the code the failure gives the run.
  class FileFetch;
  int FetchFile(const DirInfo& dir, const std::string& name, const std::string& target,
                const Md5Value& digest);
  // What one download thread does: takes the next listed file until none is left or a file failed.
  void SyncFilesFrom(const std::vector<std::pair<const DirInfo*, const std::string*>>& files);
  // Takes a target out of m_targetsInFlight when its file is done, however that ends.
  class TargetInFlight {
   public:
    TargetInFlight(UpdateManager& manager, std::string target) : m_manager(manager), m_target(std::move(target)) {}
    ~TargetInFlight();
    TargetInFlight(const TargetInFlight&) = delete;
    TargetInFlight& operator=(const TargetInFlight&) = delete;

   private:
    UpdateManager& m_manager;
    std::string m_target;
  };
  // A free download slot for the file, the one holding its kept partial if any (then `kept` is
  // set); -1 when none is free.
  int AcquireSlot(const std::string& name, const std::string& md5, std::optional<PartialRecord>& kept);
  void ReleaseSlot(int slot);
  // After the listing: each kept partial whose record names a listed file with the same digest is
  // kept for it; every other one is removed with its record.
  void AdoptPartials();
  // The file of `slot` reached `position` bytes of `size` (-1: not known); for the progress.
  void NoteProgress(int slot, const std::string& name, std::int64_t position, std::int64_t size);
  // The first failed file gives the run its code and its local cause; later ones are only logged.
  void NoteFailure(int code, const std::wstring& localFault);
  // Pauses before a retry; false when Abort ended the pause.
  bool PauseUnlessAborted(std::chrono::milliseconds pause);
  // Adds the size of the listed file `name` to the run's total, once per file and run: true when
  // it is in the total (now or already: the listing's size is counted before its download asks).
  // A negative size is not known and adds nothing.
  bool CountFileSize(const std::string& name, std::int64_t size);
  // The listing as read by `reader`: accepted lines are digested and the outdated ones counted.
  bool AdoptListing(ListingReader& reader);
  // Rules and keys shared by RequestListing and AcceptListing.
  std::unique_ptr<ListingReader> MakeListingReader();
  // What every request of the run obeys: Abort stops it in any of its waits.
  internet::TransferControl TransferControlOfRun();
  // True when the transport call that just failed gave way to Abort.
  bool WasCancelled();

  std::thread m_hThread;
  std::atomic<bool> m_workerEnded{true};

  struct Slot {
    bool busy = false;
    std::optional<PartialRecord> kept;  // a partial of an earlier transfer waiting for its file
    std::int64_t credited = 0;          // bytes of the slot's file counted in m_bytesDone
  };

  std::mutex m_lock;  // guards m_filesTotal, m_filesDone, m_currentFile, m_currentSize,
                      // m_currentReceived, m_currentSlot, m_bytesDone, m_bytesTotal,
                      // m_sizedFiles, m_abort, m_slots, m_nextFile, m_failure, m_targetsInFlight,
                      // and g_localFault and g_updateUnverified while download threads run
  std::string m_gameName;
  std::int32_t m_filesTotal = 0;
  std::int32_t m_filesDone = 0;
  std::optional<std::string> m_currentFile;
  std::int64_t m_currentSize = -1;
  std::int64_t m_currentReceived = -1;
  std::int64_t m_bytesDone = 0;
  std::int64_t m_bytesTotal = 0;
  std::set<std::string> m_sizedFiles;  // listed names whose size is in m_bytesTotal
  bool m_abort = false;
  int m_currentSlot = -1;  // the slot of the file most recently progressing
  std::array<Slot, names::kDownloadSlots> m_slots;
  std::size_t m_nextFile = 0;     // the next listed file a download thread takes
  std::optional<int> m_failure;   // the code of the run's first failed file
  // Targets being fetched now: a name listed in two folders is fetched by one thread after the
  // other, in listing order, as a single thread would.
  std::set<std::string> m_targetsInFlight;
  std::condition_variable m_targetDone;  // signalled (with m_lock) when a target leaves the set
  // Moves into place one at a time: a move to another file system goes through one shared name.
  std::mutex m_moveLock;  // guards the moves of finished downloads onto their targets

  // Checking listings, set before the run's listing request (worker only).
  std::vector<Ed25519PublicKey> m_updateKeys;
  std::uint64_t m_minimumRelease = 0;
  std::uint64_t m_acceptedRelease = 0;
  // With a publisher's key, a download must also match the SHA-256 its signed listing gives.
  bool m_verifySha256 = false;
  // True while several downloads run at once: each then hashes its bytes on its own thread rather
  // than on a hashing thread of its own. Set by the worker before the download threads start and
  // cleared after they are joined, so they only read it.
  bool m_downloadsOverlap = false;

  std::vector<std::unique_ptr<DirInfo>> m_dirs;
  DigestCache m_digests;  // its own lock lets the download threads and the parse-time helpers share it
};
