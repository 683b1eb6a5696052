#pragma once
// The Updater's own update: staged under other names during a run, put in place by a second
// process started from the staged copy (replace mode).
#include <functional>
#include <string>

#include "engine/progress_board.h"
#include "engine/run_outcome.h"

enum class Staging {
  Current,  // the installed Updater matches its entry: nothing staged
  Staged,   // a new Updater and its settings are staged
  Failed,   // no Updater entry, or a staged file could not be fetched: nothing staged stays
};

// Brings the listed file `listed` into the local file `target` (force: whatever the installed
// file's state); true when the target now matches its entry. The run's SyncNamedFile.
using NamedFileSync = std::function<bool(const std::wstring& listed, const std::wstring& target, bool force)>;

// Stages a new Updater when the listing holds one. `board` learns when staging starts.
Staging StageNewUpdater(const NamedFileSync& sync, ProgressBoard& board);

// Replace mode: puts the staged Updater and settings in place. UPDATE_DONE when both are in place,
// else UPDATE_FAILED with the local cause.
RunOutcome ReplaceWithStaged();
