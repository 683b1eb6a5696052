#include "engine/update_manager.h"

#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "data/settings.h"
#include "engine/local_fault.h"

int g_updateResult = UPDATE_FAILED;

UpdateManager::UpdateManager() = default;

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
    m_filesSized = 0;
  }
  g_updateResult = UPDATE_FAILED;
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
  return ProgressSnapshot{m_filesTotal,   m_filesDone,  m_currentFile,
                          m_currentSize,  m_currentReceived, m_bytesDone,
                          m_bytesTotal,   m_filesTotal > 0 && m_filesSized >= m_filesTotal};
}

bool UpdateManager::CountFileSize(std::int64_t size) {
  if (size < 0) return false;
  std::lock_guard guard(m_lock);
  m_bytesTotal += size;
  ++m_filesSized;
  return true;
}

void UpdateManager::Run() {
  Settings settings;
  if (!DeleteFileWithRetry(names::kUpdater2File)) return;
  if (!DeleteFileWithRetry(names::kSettings2File)) return;
  // What earlier runs left of our working files; the player's own files are never touched.
  for (const std::wstring& leftover : names::LeftoverNames()) RemoveLeftover(leftover);
  if (!settings.Load()) return;
  if (!WaitUntilFileFree(settings.GetValue(L"game_exe"))) {
    g_updateResult = UPDATE_GAME_RUNNING;
    return;
  }
  m_gameName = ToNarrow(settings.GetValue(L"game"));
  if (m_gameName.size() > kMaxGameName) return;  // no server knows a game by such a name

  if (!RequestListing(m_gameName)) return;
  if (!StageSelfUpdate()) return;
  if (g_updateResult == UPDATE_STAGED) return;
  if (!SyncAllFiles()) return;
  g_updateResult = UPDATE_DONE;
}
