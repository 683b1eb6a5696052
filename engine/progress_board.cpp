/*
 * Ties every request and retry pause of a run to the board's Abort. Requests poll AbortRequested
 * through their transfer control. A pause sleeps in slices of at most 100 ms and checks Abort
 * between them.
 */
#include "engine/progress_board.h"

#include <algorithm>
#include <thread>

internet::TransferControl TransferControlOf(ProgressBoard& board) {
  return internet::TransferControl{[&board] { return board.AbortRequested(); }, nullptr};
}

bool WasCancelled(ProgressBoard& board) {
  // A cancel from the transport counts only when Abort is set, so a cancel that Abort did not
  // cause is not reported as one.
  return internet::LastError() == internet::Error::Cancelled && board.AbortRequested();
}

bool PauseUnlessAborted(ProgressBoard& board, std::chrono::milliseconds pause) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < end) {
    if (board.AbortRequested()) return false;
    // The last slice is shortened to what is left, so the pause ends on time.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(100ms, end - std::chrono::steady_clock::now()));
  }
  return !board.AbortRequested();
}
