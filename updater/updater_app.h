#pragma once
// The Updater process from its start to its exit code: the mode from the command line, the
// progress dialog in update mode, and what happens after the run.
#include <string>

#include "common/files.h"
#include "engine/run_outcome.h"

inline constexpr const wchar_t* kGameRunningMessage =
    L"Game is already running, please close the game and try again.";
// Instead of the game-running message when another Updater is updating the same folder.
inline constexpr const wchar_t* kUpdateRunningMessage =
    L"An update of this game is already running. Please wait for it to finish.";

// "Please run Start.exe to start the game." with this platform's name of the starter.
std::wstring UseStarterMessage();

enum class UpdaterMode { None, Update, Replace };

// "exec_update" anywhere in the argument text (case-sensitive) wins over "exec_replace".
UpdaterMode ChooseMode(const std::wstring& argumentText);

class CUpdaterApp {
 public:
  // Runs the whole process after the platform's start-up; returns the exit code.
  int Run(const std::wstring& argumentText);

  // Always false: all work is done here and no message loop follows.
  bool InitInstance(const std::wstring& argumentText);
  int ExitInstance() { return m_nUpdateResult; }

  // After the progress dialog has closed: starts the game or the staged Updater, or tells the
  // player what went wrong (updater/outcome_message.h). A game
  // whose listed files are missing is never started. The folder's lock is given up as the game
  // starts: the folder is the game's from then on, and a second Start finds the game running.
  void ActOnResult(const RunOutcome& outcome, FolderLock& folder);

  int m_nUpdateResult = 0;

 private:
  void RunUpdateMode(FolderLock& folder);
  void RunReplaceMode();
};
