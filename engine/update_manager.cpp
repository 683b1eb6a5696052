#include "engine/update_manager.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/free_memory.h"
#include "common/names.h"
#include "common/run_log.h"
#include "common/text.h"
#include "data/settings.h"
#include "engine/fetch_step.h"
#include "engine/listing_step.h"
#include "engine/pack_plan.h"
#include "engine/local_fault.h"
#include "common/ascii_case.h"
#include "engine/run_plan.h"
#include "engine/self_update.h"
#include "protocol/protocol_limits.h"

int g_updateResult = UPDATE_FAILED;

UpdateManager::UpdateManager() {
  m_digests.SetStop([this] { return AbortRequested(); });
}

UpdateManager::~UpdateManager() {
  // The dialog closes only after the worker has ended; joining here keeps that true even for an
  // owner that forgot to wait.
  WaitForWorker();
  ClearListing();
}

bool UpdateManager::StartUpdate() {
  // Checked first: a call while a worker still owns this object must not touch the state it uses.
  if (m_hThread.joinable()) return false;
  {
    std::lock_guard guard(m_lock);
    m_abort = false;
  }
  ResetProgress();
  m_slots.Reset();
  m_placer.Reset();
  m_outcome = RunOutcome();
  m_otherBytes.reset();

  m_workerEnded = false;
  try {
    m_hThread = std::thread(&UpdateManager::UpdateThreadProc, this);
  } catch (...) {
    m_workerEnded = true;
    return false;
  }
  return true;
}

void UpdateManager::ResetProgress() {
  std::lock_guard guard(m_lock);
  m_currentSize = -1;
  m_currentReceived = -1;
  m_filesTotal = 0;
  m_filesDone = 0;
  m_currentFile.reset();
  m_currentSlot = -1;
  m_tally = ProgressTally();
}

void UpdateManager::UpdateThreadProc(UpdateManager* manager) {
  try {
    manager->Run();
  } catch (...) {
    // Nothing in a run throws on purpose; an allocation failure ends it as failed.
  }
  manager->m_workerEnded = true;
}

bool UpdateManager::HasWorker() const { return m_hThread.joinable(); }

bool UpdateManager::IsWorkerRunning() const { return m_hThread.joinable() && !m_workerEnded; }

void UpdateManager::WaitForWorker() {
  if (m_hThread.joinable() && m_hThread.get_id() != std::this_thread::get_id()) m_hThread.join();
}

void UpdateManager::RequestAbort() {
  std::lock_guard guard(m_lock);
  m_abort = true;
}

ProgressSnapshot UpdateManager::TakeSnapshot() {
  std::lock_guard guard(m_lock);
  return ProgressSnapshot{m_filesTotal,      m_filesDone,         m_currentFile,        m_currentSize,
                          m_currentReceived, m_tally.BytesDone(), m_tally.BytesTotal(), m_tally.Covers(m_filesTotal)};
}

void UpdateManager::Run() {
  LoadDigestRecord(m_digests);
  RunSteps();
  const PlacedFiles placed = m_placer.Placed();
  m_outcome.installedFiles = placed.files;
  m_outcome.installedBytes = placed.bytes;
  // The listing is done with; a game of 100,000 files should not hold it and the record at once.
  ClearListing();
  // A run that ended leaves none of its temporary files; a stopped one (Abort, a termination
  // signal) keeps its partial downloads with their records for the next, and so does one that
  // never got to the listing because the game was running, or one the network gave up on.
  const int code = m_outcome.code;
  if (code != UPDATE_ABORTED && code != UPDATE_GAME_RUNNING && code != UPDATE_NO_CONNECTION) {
    DownloadSlots::RemoveAll();
  }
  RecordDigests(m_digests);
}

void UpdateManager::RunSteps() {
  Settings settings;
  if (!DeleteFileWithRetry(names::kUpdater2File)) return LogStep("failed: the staged Updater of an earlier run cannot be removed");
  if (!DeleteFileWithRetry(names::kSettings2File)) return LogStep("failed: the staged settings of an earlier run cannot be removed");
  // What earlier runs left of our working files; the player's own files are never touched. A
  // partial download with its record stays until the listing tells whether it is still wanted.
  const std::vector<std::wstring> kept = DownloadSlots::KeptFiles();
  for (const std::wstring& leftover : names::LeftoverNames()) {
    if (std::find(kept.begin(), kept.end(), leftover) == kept.end()) RemoveLeftover(leftover);
  }
  // A folder where the lock or a record belongs (a listing once named a file below it) would keep
  // them from ever being written: it goes when it is empty; one with content is the player's.
  for (const wchar_t* record : {names::kLockFile, names::kDigestRecordFile, names::kReleaseRecordFile}) {
    RemoveEmptyFolder(record);
  }
  if (!settings.Load()) return LogStep("failed: Settings.dat cannot be read or lacks game or game_exe");
  ReleaseCheckLoad release = LoadReleaseCheck(settings);
  if (!release.check) {
    m_outcome.NoteLocalFault(release.localFault);
    return LogStep("failed: " + release.why);
  }
  m_release = std::move(*release.check);
  if (!WaitUntilFileFree(settings.GetValue(L"game_exe"))) {
    m_outcome.code = UPDATE_GAME_RUNNING;
    return LogStep("game running: " + ToNarrow(settings.GetValue(L"game_exe")) + " is in use");
  }
  // On the wire as the bytes Settings.dat holds: the server knows the game by those.
  m_gameName = ReadSettingBytes(L"game").value_or(ToNarrow(settings.GetValue(L"game")));
  LogStep("game " + m_gameName + ", platform " + names::kPlatform);
  if (m_gameName.size() > kMaxGameName) return LogStep("failed: the game's name is too long for a request");
  // An Abort (or a termination signal) during the waits above ends the run before any request.
  if (AbortRequested()) {
    m_outcome.code = UPDATE_ABORTED;
    return LogStep("aborted before the listing request");
  }

  // A pass over the listing; a second one only when the server sent other bytes than listed for a
  // file and its listing, read again, names that file otherwise: the publisher switched releases
  // during the run, and the run goes on with the new one.
  std::optional<ListedFile> readAgainFor;
  RunOutcome firstPass;
  for (;;) {
    if (!RequestListing(m_gameName)) return LogStep(m_outcome.code == UPDATE_NO_CONNECTION ? "failed: the listing request failed" : "failed: the listing was rejected");
    LogStep("listing: " + std::to_string(m_dirs.size()) + " folders, " + std::to_string(m_filesTotal) + " files outdated");
    if (readAgainFor) {
      if (!ListedOtherwise(*readAgainFor)) {
        // The server's file is the one listed; its bytes were spoilt on their way.
        m_outcome = firstPass;
        m_outcome.serverCause = ServerCause::None;
        m_outcome.NoteServerCause(ServerCause::OtherBytes, 0, ToWide(readAgainFor->name));
        return LogStep("failed: " + readAgainFor->name + " came with other bytes than listed, and the listing still names it so");
      }
      LogStep("the listing changed during the run: going on with the new one");
    }
    m_slots.Reset();
    m_slots.AdoptPartials(m_dirs);
    const bool staged = StageSelfUpdate();
    if (staged && m_outcome.code == UPDATE_STAGED) return LogStep("staged: a new Updater and its settings");
    if (staged && SyncAllFiles()) break;
    NoteMissingFiles();
    NoteDiskSpace();
    if (readAgainFor || !m_otherBytes || AbortRequested()) {
      return LogStep(staged ? "failed: not every outdated file could be brought up to date" : "failed: the new Updater could not be staged");
    }
    LogStep(m_otherBytes->name + " came with other bytes than listed: reading the listing again");
    readAgainFor = std::exchange(m_otherBytes, std::nullopt);
    firstPass = m_outcome;
    // The new pass makes its own outcome; what is missing and what was not verified stay known.
    m_outcome.code = UPDATE_FAILED;
    m_outcome.localFault.clear();
    m_outcome.serverCause = ServerCause::None;
    ResetProgress();
  }
  // Recorded only once the release's files are in place; a run that did not get there accepts
  // the same release again next time.
  RecordRelease(m_release);
  m_outcome.code = UPDATE_DONE;
  m_outcome.missingFiles = 0;
  m_outcome.missingFile.clear();
}

void UpdateManager::NoteDiskSpace() {
  // Only a run that met a fault on this computer: a network that failed needs no space counted.
  if (m_outcome.localFault.empty()) return;
  const std::optional<std::uint64_t> needed = BytesStillNeeded(m_dirs, m_digests);
  const std::optional<std::uint64_t> available = FreeSpace(L"");
  // What the files still need, against what is free now that the failed downloads are gone: not
  // what the one file that met the full disk lacked.
  if (!needed || !available || *needed <= *available) return;
  m_outcome.localFault = RunDiskSpaceFault(*needed, *available, AbsolutePath(L""));
  LogStep("disk: " + std::to_string(*needed) + " bytes still needed, " + std::to_string(*available) + " free");
}

void UpdateManager::NoteMissingFiles() {
  std::set<std::string_view> missing;
  m_outcome.missingFile.clear();
  for (const auto& dir : m_dirs) {
    for (const std::uint32_t index : dir->files.InNameOrder()) {
      const std::string_view name = dir->files.Name(index);
      const std::wstring wide = ToWide(std::string(name));
      if (FileExists(wide) || !missing.insert(name).second) continue;
      if (missing.size() == 1) m_outcome.missingFile = wide;
    }
  }
  m_outcome.missingFiles = missing.size();
  if (!missing.empty()) {
    LogStep("listed files missing from the folder: " + std::to_string(missing.size()) + ", the first " +
            ToNarrow(m_outcome.missingFile));
  }
}

bool UpdateManager::ListedOtherwise(const ListedFile& file) const {
  for (const auto& dir : m_dirs) {
    const Md5Value* found = dir->files.Find(file.name);
    if (found && *found == file.digest) return false;
  }
  return true;
}

bool UpdateManager::RequestListing(const std::string& gameName) {
  m_release.accepted = 0;
  const ListingResult result =
      ReadListing(ListingContext{m_dirs, m_digests, *this, gameName, m_release.keys, m_release.minimum},
                  ListingFromServer(gameName, *this));
  if (result.unverified) m_outcome.unverified = true;
  if (!result.accepted) {
    // A rejected listing leaves the code as it was.
    if (result.code != UPDATE_FAILED) m_outcome.code = result.code;
    m_outcome.NoteServerCause(result.cause, result.replyStatus);
    return false;
  }
  m_release.accepted = result.release;
  return true;
}

void UpdateManager::ClearListing() { m_dirs.clear(); }

bool UpdateManager::IsFileOutdated(const Md5Value& digest, const std::string& fileName) {
  return IsOutdated(m_digests, digest, fileName);
}

FetchContext UpdateManager::FetchContextOfRun() {
  // With a publisher's key, a download must also match the SHA-256 its signed listing gives.
  return FetchContext{m_slots, *this, m_placer, m_gameName, !m_release.keys.empty(), false};
}

void UpdateManager::NoteFetch(const FetchResult& result, const std::string& name) {
  if (result.unverified) m_outcome.unverified = true;
  if (result.code == UPDATE_DONE) return;
  m_outcome.NoteLocalFault(result.localFault);
  m_outcome.NoteServerCause(CauseOfFailedFetch(result), LastReplyStatus(), ToWide(name));
  if (result.code == UPDATE_ABORTED || result.code == UPDATE_NO_CONNECTION) m_outcome.code = result.code;
}

bool UpdateManager::DownloadFile(DirInfo& dir, const std::string& name, const std::string& target,
                                 const Md5Value& digest) {
  const std::optional<ExtendedFileFields> fields = dir.ExtendedOf(name);
  const FetchResult result =
      FetchFile(FetchContextOfRun(), FileToFetch{dir.name, name, target, digest, fields ? &*fields : nullptr});
  NoteFetch(result, name);
  if (result.otherBytes && !m_otherBytes) m_otherBytes = ListedFile{name, digest};
  return result.code == UPDATE_DONE;
}

bool UpdateManager::SyncAllFiles() {
  FetchPlan plan = PlanFetch(m_dirs);
  // The listing's working tables are gone by now; their pages need not wait through the downloads.
  ReturnFreedMemory();
  const FetchStepResult result = FetchPlannedFiles(FetchContextOfRun(), m_digests, std::move(plan));
  if (result.unverified) m_outcome.unverified = true;
  if (!result.failure) return true;
  if (result.otherBytes && !m_otherBytes) m_otherBytes = result.otherBytes;
  m_outcome.NoteLocalFault(result.localFault);
  m_outcome.NoteServerCause(result.cause, result.replyStatus, ToWide(result.causeFile));
  if (*result.failure == UPDATE_ABORTED || *result.failure == UPDATE_NO_CONNECTION) m_outcome.code = *result.failure;
  return false;
}

bool UpdateManager::SyncNamedFile(const std::wstring& listedName, const std::wstring& target, bool force) {
  const std::string narrowListed = ToNarrow(listedName);
  const std::string narrowTarget = ToNarrow(target);
  for (const auto& dir : m_dirs) {
    // The first spelling by name order, as the folder's files were always looked through.
    std::optional<std::uint32_t> entry;
    dir->files.ForEach([&](std::uint32_t index) {
      const std::string_view name = dir->files.Name(index);
      if (EqualsIgnoringAsciiCase(name, std::string_view(narrowListed)) && (!entry || name < dir->files.Name(*entry))) {
        entry = index;
      }
    });
    if (!entry) continue;
    const std::string spelling(dir->files.Name(*entry));
    const Md5Value digest = dir->files.Digest(*entry);
    bool result = true;
    if (force || IsFileOutdated(digest, narrowListed)) {
      DownloadFile(*dir, narrowListed, narrowTarget, digest);
      result = !IsFileOutdated(digest, narrowTarget);
    }
    dir->files.Erase(spelling);
    return result;
  }
  return false;
}

bool UpdateManager::StageSelfUpdate() {
  const auto sync = [this](const std::wstring& listed, const std::wstring& target, bool force) {
    return SyncNamedFile(listed, target, force);
  };
  const Staging staging = StageNewUpdater(sync, *this);
  if (staging == Staging::Staged) m_outcome.code = UPDATE_STAGED;
  return staging != Staging::Failed;
}

RunOutcome UpdateManager::ReplaceSelf() { return ReplaceWithStaged(); }

bool UpdateManager::AbortRequested() {
  std::lock_guard guard(m_lock);
  return m_abort;
}

void UpdateManager::FileListed(const std::string& name, std::optional<std::uint64_t> size) {
  std::lock_guard guard(m_lock);
  ++m_filesTotal;
  if (size) m_tally.CountSize(name, static_cast<std::int64_t>(*size));
}

bool UpdateManager::CountFileSize(const std::string& name, std::int64_t size) {
  std::lock_guard guard(m_lock);
  return m_tally.CountSize(name, size);
}

void UpdateManager::RecountFileSize(const std::string& name, std::int64_t counted, std::int64_t size) {
  std::lock_guard guard(m_lock);
  m_tally.Recount(name, counted, size);
}

void UpdateManager::FileStarted(int slot, const std::string& name, std::int64_t size) {
  std::lock_guard guard(m_lock);
  m_tally.StartSlot(slot);
  m_currentSlot = slot;
  m_currentFile = name;
  m_currentSize = size;
  m_currentReceived = -1;
}

void UpdateManager::FileProgress(int slot, const std::string& name, std::int64_t position, std::int64_t size) {
  std::lock_guard guard(m_lock);
  m_tally.Credit(slot, position);
  if (m_currentSlot != slot || !m_currentFile || *m_currentFile != name) m_currentFile = name;
  m_currentSlot = slot;
  m_currentSize = size;
  m_currentReceived = position;
}

void UpdateManager::FileEnded(int slot, const std::string& name) {
  std::lock_guard guard(m_lock);
  // None announced: what came is its size.
  m_tally.CountSize(name, m_tally.Credited(slot));
  ++m_filesDone;
  if (m_currentSlot == slot) {
    m_currentSlot = -1;
    m_currentFile.reset();
    m_currentSize = -1;
    m_currentReceived = -1;
  }
}

void UpdateManager::StagingStarted(const std::string& updaterName) {
  std::lock_guard guard(m_lock);
  m_filesTotal = 2;
  m_tally.Restrict({updaterName});
}
