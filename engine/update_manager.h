#pragma once
// The update engine: one update run against the update server on a worker thread, its listing,
// its progress state, and the self-update of the Updater. A run is a sequence of steps, each a
// unit of its own that returns what it came to: read the listing (listing_step), plan (run_plan),
// stage a new Updater (self_update), fetch (fetch_step: each file through file_fetch, its bytes
// from a file_source into a file_destination, then file_check and file_place), and record
// (run_records). This object runs them in order, holds what they share, and is the progress board
// the window reads.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/digest_cache.h"
#include "engine/download_slots.h"
#include "engine/file_fetch.h"
#include "engine/file_place.h"
#include "engine/listed_dir.h"
#include "engine/md5_value.h"
#include "engine/progress_board.h"
#include "engine/progress_tally.h"
#include "engine/run_outcome.h"
#include "engine/run_records.h"
#include "transport/server_connection.h"

// Outcome code of the last run or replacement, as the window and the entry act on it. Set once
// from the run's outcome value by the user-interface thread, after the worker has ended.
extern int g_updateResult;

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

class UpdateManager : public ProgressBoard {
 public:
  using DirInfo = ListedDir;

  UpdateManager();
  ~UpdateManager() override;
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
  // What the run came to; read once the worker has ended.
  const RunOutcome& Outcome() const { return m_outcome; }

  // The steps of a run, on the worker thread.
  bool RequestListing(const std::string& gameName);
  void ClearListing();
  bool IsFileOutdated(const Md5Value& digest, const std::string& fileName);
  // Fetches `name` into `target`; only bytes that match `digest` are put in place.
  bool DownloadFile(DirInfo& dir, const std::string& name, const std::string& target, const Md5Value& digest);
  bool SyncAllFiles();
  bool SyncNamedFile(const std::wstring& listedName, const std::wstring& target, bool force);
  bool StageSelfUpdate();
  // Replace mode: puts the staged Updater and settings in place; uses no member.
  RunOutcome ReplaceSelf();

 private:
  static void UpdateThreadProc(UpdateManager* manager);
  void Run();
  // The steps of Run between loading and saving the digest record.
  void RunSteps();
  // The progress fields of a fresh run (or of a run that starts again with a new listing).
  void ResetProgress();
  // The listed files the folder still lacks, for the outcome of a pass that failed.
  void NoteMissingFiles();
  // After a pass that failed on this computer: when the files still outdated do not fit on the
  // disk, that is what the player is told, with what they need and what is free.
  void NoteDiskSpace();
  // True when the listing no longer names `file` with the digest it had.
  bool ListedOtherwise(const ListedFile& file) const;
  FetchContext FetchContextOfRun();
  // A file's fetch for the run's outcome: its code when the server cannot be used now or Abort
  // stopped it, its local cause, why the server could not be used, whether its bytes were changed
  // on the way. Called on the thread that fetched `name`, right after.
  void NoteFetch(const FetchResult& result, const std::string& name);

  // The progress board, over the progress fields.
  bool AbortRequested() override;
  void FileListed(const std::string& name, std::optional<std::uint64_t> size) override;
  bool CountFileSize(const std::string& name, std::int64_t size) override;
  void RecountFileSize(const std::string& name, std::int64_t counted, std::int64_t size) override;
  void FileStarted(int slot, const std::string& name, std::int64_t size) override;
  void FileProgress(int slot, const std::string& name, std::int64_t position, std::int64_t size) override;
  void FileEnded(int slot, const std::string& name) override;
  void StagingStarted(const std::string& updaterName) override;

  std::thread m_hThread;
  std::atomic<bool> m_workerEnded{true};

  std::mutex m_lock;  // guards m_filesTotal, m_filesDone, m_currentFile, m_currentSize,
                      // m_currentReceived, m_currentSlot, m_tally and m_abort
  std::string m_gameName;
  std::int32_t m_filesTotal = 0;
  std::int32_t m_filesDone = 0;
  std::optional<std::string> m_currentFile;
  std::int64_t m_currentSize = -1;
  std::int64_t m_currentReceived = -1;
  bool m_abort = false;
  int m_currentSlot = -1;  // the slot of the file most recently progressing
  ProgressTally m_tally;

  // The worker's alone while it runs; the outcome is read by others only after it has ended.
  RunOutcome m_outcome;
  // The first file of the pass whose bytes from the server were not the listed ones: its file may
  // have changed since the listing (a release switched during the run).
  std::optional<ListedFile> m_otherBytes;
  ReleaseCheck m_release;
  RunListing m_dirs;
  // Shared with the download threads, each under a lock of its own.
  DownloadSlots m_slots;
  DigestCache m_digests;  // its own lock lets the download threads and the parse-time helpers share it
  FilePlacer m_placer{m_digests};
};
