#pragma once
// Where the steps of a run post their progress and read the player's Abort. UpdateManager
// implements it over its progress fields, which the window reads; the steps know only this.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "transport/internet.h"

class ProgressBoard {
 public:
  virtual ~ProgressBoard() = default;

  // True once Abort (or a termination signal) asked the run to stop.
  virtual bool AbortRequested() = 0;
  // An outdated file of the listing joins the run's total, with its size when the listing gives it.
  virtual void FileListed(const std::string& name, std::optional<std::uint64_t> size) = 0;
  // Adds the size of `name` to the run's byte total, once per file and run: true when it is in the
  // total (now or already). A negative size is not known and adds nothing.
  virtual bool CountFileSize(const std::string& name, std::int64_t size) = 0;
  // The file `name`, counted in the total at `counted` bytes, now counts `size`: a file built from
  // bytes the player has counts only those it fetches.
  virtual void RecountFileSize(const std::string& name, std::int64_t counted, std::int64_t size) = 0;
  // The file of download slot `slot` starts; `size` is -1 when not known yet.
  virtual void FileStarted(int slot, const std::string& name, std::int64_t size) = 0;
  // The file of `slot` reached `position` bytes of `size` (-1: not known).
  virtual void FileProgress(int slot, const std::string& name, std::int64_t position, std::int64_t size) = 0;
  // The file of `slot` ended, however. Without a known size, what came is counted as its size.
  virtual void FileEnded(int slot, const std::string& name) = 0;
  // A new Updater is staged: the run now counts just the Updater (received) and its settings.
  virtual void StagingStarted(const std::string& updaterName) = 0;
};

// What every request of a run obeys: Abort stops it in any of its waits.
internet::TransferControl TransferControlOf(ProgressBoard& board);
// True when the transport call that just failed gave way to Abort.
bool WasCancelled(ProgressBoard& board);
// Pauses before a retry; false when Abort ended the pause.
bool PauseUnlessAborted(ProgressBoard& board, std::chrono::milliseconds pause);
