#pragma once
// The update engine: one update run against the update server on a worker thread, its listing,
// its progress state, and the self-update of the Updater.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/run_log.h"
#include "engine/digest_cache.h"
#include "transport/extended_listing.h"
#include "transport/listing_parser.h"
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

// True when some line of a listing body is a directory header by its prefix ("dir:" in any
// letter case, followed by something), valid or not.
bool HasDirectoryHeader(const char* body, std::size_t length);

class UpdateManager {
 public:
  struct DirInfo {
    std::string name;
    std::int32_t count = 0;
    std::map<std::wstring, std::wstring> files;  // file name -> listed digest
    // Size and SHA-256 of the files whose lines carried them (extended listings only).
    std::map<std::wstring, ExtendedFileFields> extended;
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
  // Reads a received listing body into m_dirs; false (and an empty listing) when it is rejected.
  bool AcceptListing(const char* body, std::size_t length);
  void ClearListing();
  bool IsFileOutdated(const std::wstring& digest, const std::wstring& fileName);
  // Fetches `name` into `target`; only bytes that match `digest` are put in place.
  bool DownloadFile(DirInfo& dir, const std::string& name, const std::string& target,
                    const std::wstring& digest);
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
  // Adds a file's size to the run's total once it is known (negative: not known).
  bool CountFileSize(std::int64_t size);
  // What every request of the run obeys: Abort stops it in any of its waits.
  internet::TransferControl TransferControlOfRun();
  // True when the transport call that just failed gave way to Abort.
  bool WasCancelled();

  std::thread m_hThread;
  std::atomic<bool> m_workerEnded{true};
  DownloadManager m_download;

  std::mutex m_lock;  // guards m_filesTotal, m_filesDone, m_currentFile, m_currentSize,
                      // m_currentReceived, m_bytesDone, m_bytesTotal, m_filesSized and m_abort
  std::string m_gameName;
  std::int32_t m_filesTotal = 0;
  std::int32_t m_filesDone = 0;
  std::optional<std::string> m_currentFile;
  std::int64_t m_currentSize = -1;
  std::int64_t m_currentReceived = -1;
  std::int64_t m_bytesDone = 0;
  std::int64_t m_bytesTotal = 0;
  std::int32_t m_filesSized = 0;  // files whose size is in m_bytesTotal
  bool m_abort = false;

  std::vector<std::unique_ptr<DirInfo>> m_dirs;
  DigestCache m_digests;  // the worker's; its own lock covers the parse-time helpers
};
