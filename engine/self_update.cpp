// The Updater's own update: staged under other names during a run, put in place by a second
// process started from the staged copy.
#include <chrono>
#include <thread>

#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "engine/local_fault.h"
#include "engine/update_manager.h"

namespace {

void DeleteStagedFiles() {
  DeleteFileOnce(names::kUpdater2File);
  DeleteFileOnce(names::kSettings2File);
}

// Replaces `target` in one step, retrying like the other file operations while it is in use.
bool ReplaceWithRetry(const std::wstring& source, const std::wstring& target) {
  for (int attempt = 0; attempt < kFileAttempts; ++attempt) {
    if (ReplaceFileAtomically(source, target)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kFileRetryPauseMs));
  }
  return false;
}

}  // namespace

bool UpdateManager::StageSelfUpdate() {
  if (!SyncNamedFile(names::kUpdaterFile, names::kUpdater2File, false)) {
    DeleteStagedFiles();
    return false;
  }
  if (!FileExists(names::kUpdater2File)) return true;  // the installed Updater is current

  {
    std::lock_guard guard(m_lock);
    m_filesTotal = 2;
    // The run now fetches only the Updater (received) and the settings (counted when announced);
    // the sizes of the game's outdated files belong to the next Updater's run.
    m_bytesTotal = m_bytesDone;
    m_sizedFiles = {ToNarrow(names::kUpdaterFile)};
  }
  if (!SyncNamedFile(names::kSettingsFile, names::kSettings2File, true)) {
    DeleteStagedFiles();
    return false;
  }
  g_updateResult = UPDATE_STAGED;
  return true;
}

void UpdateManager::ReplaceSelf() {
  g_updateResult = UPDATE_FAILED;
  g_localFault.clear();
  ClearFileFault();
  // A local cause of a failure below is told to the player.
  struct TellCause {
    ~TellCause() {
      if (g_updateResult != UPDATE_DONE) g_localFault = DescribeFileFault(LastFileFault());
    }
  } tellCause;
  if (!FileExists(names::kUpdater2File) || !FileExists(names::kSettings2File)) return;
  if (!WaitUntilFileFree(names::kUpdaterFile) || !WaitUntilFileFree(names::kSettingsFile)) return;

  // Each new file is first copied beside its target and then moved over it in one step, so the
  // folder holds a whole Updater and a whole Settings.dat at every moment, whenever we stop.
  const std::wstring newUpdater = names::kUpdaterNewFile;
  const std::wstring newSettings = names::kSettingsNewFile;
  if (!CopyToFreshFile(names::kUpdater2File, newUpdater)) return;
  if (!CopyToFreshFile(names::kSettings2File, newSettings)) {
    DeleteFileOnce(newUpdater);
    return;
  }
  if (!ReplaceWithRetry(newUpdater, names::kUpdaterFile)) {
    DeleteFileOnce(newUpdater);
    DeleteFileOnce(newSettings);
    return;
  }
  if (!ReplaceWithRetry(newSettings, names::kSettingsFile)) {
    DeleteFileOnce(newSettings);
    return;
  }
  g_updateResult = UPDATE_DONE;
}
