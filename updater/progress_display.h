#pragma once
// Turns one progress snapshot of the engine into what the dialog shows.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "engine/update_manager.h"
#include "updater/progress_view.h"

inline constexpr int kProgressMaximum = 100;

struct ProgressDisplay {
  std::wstring message;  // the Windows dialog's message line, as the template has room for it
  ProgressDetails details;
  bool fileEnabled = false;
  int filePosition = 0;
  bool totalEnabled = false;
  int totalPosition = 0;
};

// The run's speed, smoothed over the last few seconds of ticks.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;
  void Add(Clock::time_point now, std::int64_t bytesDone);
  // Bytes per second; nothing before the first byte and a second of transfer have been seen.
  std::optional<double> BytesPerSecond() const;

 private:
  std::deque<std::pair<Clock::time_point, std::int64_t>> m_samples;
};

// `bytesPerSecond` from TransferRate. The total bar counts bytes once the sizes of all the run's
// files are known, and files until then.
ProgressDisplay DescribeProgress(const ProgressSnapshot& snapshot,
                                 std::optional<double> bytesPerSecond = std::nullopt);

// "512 B", "1.2 KB", "291 MB", "3.4 GB" (units of 1024).
std::wstring FormatSize(std::int64_t bytes);
// "a few seconds left", "about 40 s left", "about 4 min left", "about 2 h 5 min left",
// "about 3 days left".
std::wstring FormatTimeLeft(double seconds);
// The frame shown from an Abort on: the figures stay as they were when the player pressed it
// (what the worker does while it winds down is no progress), the run named as `activity`.
ProgressDisplay DescribeStopped(const ProgressDisplay& last, const std::wstring& activity);
// The frame shown when the run has ended by itself: its final figures, no file named.
ProgressDisplay DescribeEnded(const ProgressSnapshot& snapshot);

// How a run ended, for the front ends that leave a record of it (the terminal's last line):
// "installed 320 files, 141 MB", "up to date", "aborted", "failed: ...". `connected` is false
// when the dialog could not reach the update server and started nothing.
std::wstring DescribeOutcome(const RunOutcome& outcome, bool connected);
