#include "updater/updater_app.h"

#include <chrono>
#include <optional>

#include "common/files.h"
#include "common/message_box.h"
#include "common/names.h"
#include "common/process.h"
#include "common/run_log.h"
#include "data/settings.h"
#include "engine/update_manager.h"
#include "updater/game_launch.h"
#include "updater/outcome_message.h"
#include "updater/progress_window.h"
#include "updater/termination.h"
#include "updater/updater_dlg.h"

namespace {

// How long an Updater waits for the one that handed the folder over to it (a self-update) to end.
constexpr std::chrono::seconds kHandOverWait{15};

void Warn(const std::wstring& text) { ShowMessageBox(text, MessageIcon::Warning); }

// The game's program from the settings, read after the run; when they cannot be loaded the player
// is told the game files are corrupted and nothing is returned.
std::optional<std::wstring> LoadGameExecutable() {
  Settings settings;
  if (!settings.Load()) {
    Warn(kCorruptedMessage);
    return std::nullopt;
  }
  return settings.GetValue(L"game_exe");
}

// The folder's lock, at once. A staged Updater beside us means a self-update is being handed
// over: the Updater that started us (or the one before it) still holds the lock for the moment it
// takes to end, and is waited for.
FolderLock::Outcome AcquireFolder(FolderLock& lock) {
  const FolderLock::Outcome outcome = lock.Acquire(names::kLockFile, std::chrono::milliseconds(0));
  if (outcome != FolderLock::Outcome::Busy || !FileExists(names::kUpdater2File)) return outcome;
  return lock.Acquire(names::kLockFile, kHandOverWait);
}

}  // namespace

std::wstring UseStarterMessage() {
  return std::wstring(L"Please run ") + names::kStartFile + L" to start the game.";
}

UpdaterMode ChooseMode(const std::wstring& argumentText) {
  if (argumentText.find(names::kExecUpdate) != std::wstring::npos) return UpdaterMode::Update;
  if (argumentText.find(names::kExecReplace) != std::wstring::npos) return UpdaterMode::Replace;
  return UpdaterMode::None;
}

int CUpdaterApp::Run(const std::wstring& argumentText) {
  InitInstance(argumentText);
  return ExitInstance();
}

bool CUpdaterApp::InitInstance(const std::wstring& argumentText) {
  // Every file name of the installation is relative to the programs' folder.
  SetCurrentFolder(GetModuleFolder());
  const UpdaterMode mode = ChooseMode(argumentText);
  // One Updater per game folder, in either mode, until its files are in place and the game or
  // the next Updater is started.
  FolderLock lock;
  if (mode != UpdaterMode::None && AcquireFolder(lock) == FolderLock::Outcome::Busy) {
    // Another Updater works on this folder: nothing here is touched, and the player is told at once.
    LogStep("another Updater is updating this game");
    m_nUpdateResult = UPDATE_GAME_RUNNING;
    Warn(kUpdateRunningMessage);
    return false;
  }
  switch (mode) {
    case UpdaterMode::Update:
      RunUpdateMode(lock);
      break;
    case UpdaterMode::Replace:
      RunReplaceMode();
      break;
    case UpdaterMode::None:
      Warn(UseStarterMessage());
      break;
  }
  return false;
}

void CUpdaterApp::RunUpdateMode(FolderLock& folder) {
  RunOutcome outcome;
  {
    const TerminationDeferral deferral;  // the dialog aborts the run instead
    UpdaterDlg dialog;
    // Without a window no run was started, and the code still holds its start value.
    RunProgressWindow(dialog);
    m_nUpdateResult = g_updateResult;
    outcome = dialog.Outcome();
    // Asked to end: nothing is started and no box waits for the player, whatever the run did.
    if (TerminationRequested()) m_nUpdateResult = UPDATE_ABORTED;
  }
  ActOnResult(outcome, folder);
}

void CUpdaterApp::ActOnResult(const RunOutcome& outcome, FolderLock& folder) {
  switch (m_nUpdateResult) {
    case UPDATE_FAILED:
      Warn(FailedRunMessage(outcome));
      break;
    case UPDATE_DONE:
      if (const auto game = LoadGameExecutable()) {
        folder.Release();
        StartGame(*game, names::kExecRunFull);
      }
      break;
    case UPDATE_STAGED:
      StartNextUpdater(names::kUpdater2File, names::kExecReplace);
      break;
    case UPDATE_GAME_RUNNING:
      Warn(kGameRunningMessage);
      break;
    case UPDATE_NO_CONNECTION:
      if (const auto game = LoadGameExecutable()) {
        const bool exists = FileExists(*game);
        Warn(NoServerMessage(outcome, exists));
        // Single-player mode would start a game with files missing.
        if (exists && outcome.missingFiles == 0) {
          folder.Release();
          StartGame(*game, names::kExecRunSp);
        }
      }
      break;
    default:  // aborted, or a value no run produces: nothing to do
      break;
  }
}

void CUpdaterApp::RunReplaceMode() {
  UpdateManager manager;
  const RunOutcome outcome = manager.ReplaceSelf();
  g_updateResult = outcome.code;
  if (g_updateResult == UPDATE_DONE) {
    StartNextUpdater(names::kUpdaterFile, names::kExecUpdate);
  } else {
    Warn(FailedRunMessage(outcome));
  }
}
