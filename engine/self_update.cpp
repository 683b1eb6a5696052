#include "engine/self_update.h"

#include <chrono>
#include <thread>

#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "engine/local_fault.h"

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

// The steps of ReplaceWithStaged; true when both files are in place.
bool PutStagedFilesInPlace() {
  if (!FileExists(names::kUpdater2File) || !FileExists(names::kSettings2File)) return false;
  if (!WaitUntilFileFree(names::kUpdaterFile) || !WaitUntilFileFree(names::kSettingsFile)) return false;

  // Each new file is first copied beside its target and then moved over it in one step, so the
  // folder holds a whole Updater and a whole Settings.dat at every moment, whenever we stop.
  const std::wstring newUpdater = names::kUpdaterNewFile;
  const std::wstring newSettings = names::kSettingsNewFile;
  if (!CopyToFreshFile(names::kUpdater2File, newUpdater)) return false;
  if (!CopyToFreshFile(names::kSettings2File, newSettings)) {
    DeleteFileOnce(newUpdater);
    return false;
  }
  if (!ReplaceWithRetry(newUpdater, names::kUpdaterFile)) {
    DeleteFileOnce(newUpdater);
    DeleteFileOnce(newSettings);
    return false;
  }
  if (!ReplaceWithRetry(newSettings, names::kSettingsFile)) {
    DeleteFileOnce(newSettings);
    return false;
  }
  return true;
}

}  // namespace

Staging StageNewUpdater(const NamedFileSync& sync, ProgressBoard& board) {
  if (!sync(names::kUpdaterFile, names::kUpdater2File, false)) {
    DeleteStagedFiles();
    return Staging::Failed;
  }
  if (!FileExists(names::kUpdater2File)) return Staging::Current;

  // The run now fetches only the Updater (received) and the settings (counted when announced);
  // the sizes of the game's outdated files belong to the next Updater's run.
  board.StagingStarted(ToNarrow(names::kUpdaterFile));
  if (!sync(names::kSettingsFile, names::kSettings2File, true)) {
    DeleteStagedFiles();
    return Staging::Failed;
  }
  return Staging::Staged;
}

RunOutcome ReplaceWithStaged() {
  ClearFileFault();
  RunOutcome outcome;
  if (PutStagedFilesInPlace()) {
    outcome.code = UPDATE_DONE;
  } else {
    // A local cause of the failure is told to the player.
    outcome.localFault = DescribeFileFault(LastFileFault());
  }
  return outcome;
}
