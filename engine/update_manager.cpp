#include "engine/update_manager.h"

#include <algorithm>

#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "data/settings.h"
#include "data/update_keys.h"
#include "engine/local_fault.h"
#include "engine/release_record.h"

int g_updateResult = UPDATE_FAILED;
bool g_updateUnverified = false;

UpdateManager::UpdateManager() {
  m_digests.SetStop([this] { return IsAbortRequested(); });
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
    m_currentSize = -1;
    m_currentReceived = -1;
    m_abort = false;
    m_filesTotal = 0;
    m_filesDone = 0;
    m_currentFile.reset();
    m_bytesDone = 0;
    m_bytesTotal = 0;
    m_currentSlot = -1;
    m_slots = {};
    m_nextFile = 0;
    m_failure.reset();
    m_sizedFiles.clear();
  }
  g_updateResult = UPDATE_FAILED;
  g_updateUnverified = false;
  g_localFault.clear();

  m_workerEnded = false;
  try {
    m_hThread = std::thread(&UpdateManager::UpdateThreadProc, this);
  } catch (...) {
    m_workerEnded = true;
    return false;
  }
  return true;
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
  const bool everySizeKnown = m_filesTotal > 0 && static_cast<std::int32_t>(m_sizedFiles.size()) >= m_filesTotal;
  return ProgressSnapshot{m_filesTotal,      m_filesDone, m_currentFile, m_currentSize,
                          m_currentReceived, m_bytesDone, m_bytesTotal, everySizeKnown};
}

bool UpdateManager::CountFileSize(const std::string& name, std::int64_t size) {
  std::lock_guard guard(m_lock);
  if (m_sizedFiles.count(name) != 0) return true;
  if (size < 0) return false;
  m_sizedFiles.insert(name);
  m_bytesTotal += size;
  return true;
}

void UpdateManager::Run() {
  m_digests.LoadRecord(names::kDigestRecordFile);
  RunSteps();
  // The listing is done with; a game of 100,000 files should not hold it and the record at once.
  ClearListing();
  // A run that ended leaves none of its temporary files; a stopped one (Abort, a termination
  // signal) keeps its partial downloads with their records for the next, and so does one that
  // never got to the listing because the game was running, or one the network gave up on.
  if (g_updateResult != UPDATE_ABORTED && g_updateResult != UPDATE_GAME_RUNNING &&
      g_updateResult != UPDATE_NO_CONNECTION) {
    for (int slot = 0; slot < names::kDownloadSlots; ++slot) RemovePartial(slot);
  }
  // What the run learnt holds whatever its outcome; a record that cannot be written only costs
  // the next run a full check.
  m_digests.SaveRecord(names::kDigestRecordFile, names::kDigestRecordTempFile);
}

void UpdateManager::RunSteps() {
  Settings settings;
  if (!DeleteFileWithRetry(names::kUpdater2File)) return LogStep("failed: the staged Updater of an earlier run cannot be removed");
  if (!DeleteFileWithRetry(names::kSettings2File)) return LogStep("failed: the staged settings of an earlier run cannot be removed");
  // What earlier runs left of our working files; the player's own files are never touched. A
  // partial download with its record stays until the listing tells whether it is still wanted.
  std::vector<std::wstring> kept;
  for (int slot = 0; slot < names::kDownloadSlots; ++slot) {
    if (!FileExists(names::PartRecordName(slot))) continue;
    kept.push_back(names::TempFileName(slot));
    kept.push_back(names::PartRecordName(slot));
  }
  for (const std::wstring& leftover : names::LeftoverNames()) {
    if (std::find(kept.begin(), kept.end(), leftover) == kept.end()) RemoveLeftover(leftover);
  }
  if (!settings.Load()) return LogStep("failed: Settings.dat cannot be read or lacks game or game_exe");
  // A key that cannot be read breaks the settings as a missing game name does.
  const std::optional<std::vector<Ed25519PublicKey>> keys = ReadUpdateKeys(settings);
  if (!keys) return LogStep("failed: an update key in Settings.dat is not base64 of a 32-byte key");
  std::uint64_t minimumRelease = 0;
  if (!keys->empty()) {
    const ReleaseRecord record = LoadReleaseRecord(names::kReleaseRecordFile);
    if (record.damaged) {
      // Read as 0 it would let a replayed older release through; the player is told instead.
      g_localFault = DamagedReleaseRecordFault(AbsolutePath(names::kReleaseRecordFile));
      return LogStep("failed: release.dat is damaged");
    }
    minimumRelease = record.release;
  }
  SetUpdateKeys(*keys, minimumRelease);
  if (!WaitUntilFileFree(settings.GetValue(L"game_exe"))) {
    g_updateResult = UPDATE_GAME_RUNNING;
    return LogStep("game running: " + ToNarrow(settings.GetValue(L"game_exe")) + " is in use");
  }
  m_gameName = ToNarrow(settings.GetValue(L"game"));
  LogStep("game " + m_gameName + ", platform " + names::kPlatform);
  if (m_gameName.size() > kMaxGameName) return LogStep("failed: the game's name is too long for a request");
  // An Abort (or a termination signal) during the waits above ends the run before any request.
  if (IsAbortRequested()) {
    g_updateResult = UPDATE_ABORTED;
    return LogStep("aborted before the listing request");
  }

  if (!RequestListing(m_gameName)) return LogStep(g_updateResult == UPDATE_NO_CONNECTION ? "failed: the listing request failed" : "failed: the listing was rejected");
  LogStep("listing: " + std::to_string(m_dirs.size()) + " folders, " + std::to_string(m_filesTotal) + " files outdated");
  AdoptPartials();
  if (!StageSelfUpdate()) return LogStep("failed: the new Updater could not be staged");
  if (g_updateResult == UPDATE_STAGED) return LogStep("staged: a new Updater and its settings");
  if (!SyncAllFiles()) return LogStep("failed: not every outdated file could be brought up to date");
  // Recorded only once the release's files are in place; a run that did not get there accepts
  // the same release again next time.
  // A record that cannot be written (a full disk) leaves the files in place and the game whole;
  // the next run tries again.
  if (!m_updateKeys.empty() && m_acceptedRelease > m_minimumRelease &&
      !SaveReleaseRecord(names::kReleaseRecordFile, names::kReleaseRecordTempFile, m_acceptedRelease)) {
    LogStep("release.dat cannot be written");
  }
  g_updateResult = UPDATE_DONE;
}
