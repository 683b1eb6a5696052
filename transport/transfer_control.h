#pragma once
// What bounds a transfer in time and lets its owner stop it. Every wait of a request (connecting,
// sending, waiting for the reply's headers, reading the body) asks the cancel probe about every
// 100 ms and is held to these limits, on both HTTP clients. A later owner of several transfers
// at once gives them one shared RateFloor, so their combined rate is judged.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace internet {

// Asked while a request waits for the network (about every 100 ms); true makes the wait fail
// with Error::Cancelled.
using CancelProbe = std::function<bool()>;

struct TransferLimits {
  std::chrono::milliseconds connect{30000};  // to open the connection
  std::chrono::milliseconds header{60000};   // from the start of the send to the end of the headers
  // A body whose reads move fewer than floorBytesPerSecond on average over the last stallWindow
  // of waiting is stalled, whatever trickle keeps it alive.
  std::chrono::milliseconds stallWindow{60000};
  std::uint64_t floorBytesPerSecond = 1024;
};

// The limits new requests take: the defaults above, or the test and operator knobs
// KESTRUNE_CONNECT_SECONDS, KESTRUNE_HEADER_SECONDS, KESTRUNE_STALL_SECONDS (whole seconds, at
// least 1) and KESTRUNE_STALL_FLOOR (bytes per second) read once from the environment.
TransferLimits CurrentTransferLimits();
// Replaces the limits for later requests (tests in one process).
void SetTransferLimits(const TransferLimits& limits);
// Reads the knobs from a lookup (the environment in CurrentTransferLimits); unset or malformed
// knobs keep the defaults.
TransferLimits TransferLimitsFrom(const std::function<const char*(const char*)>& lookup);

// Bytes received against the time spent waiting for them. Only waits count, so a caller's own
// work between reads (writing, digesting) never makes a transfer look slow. Never stalled within
// the first window of waiting. Safe to share between threads.
class RateFloor {
 public:
  RateFloor(std::chrono::milliseconds window, std::uint64_t bytesPerSecond);
  explicit RateFloor(const TransferLimits& limits) : RateFloor(limits.stallWindow, limits.floorBytesPerSecond) {}

  // `waited` was spent waiting; `bytes` arrived during it.
  void Record(std::chrono::steady_clock::duration waited, std::uint64_t bytes);
  bool Stalled() const;

 private:
  using Duration = std::chrono::steady_clock::duration;
  const Duration m_window;
  const std::uint64_t m_floorBytes;  // what one window must move at least

  mutable std::mutex m_lock;  // guards m_waited, m_bytes and m_samples
  Duration m_waited{0};
  std::uint64_t m_bytes = 0;
  // (waited, bytes) at most about 1/32 window apart, back to just before the current window.
  std::deque<std::pair<Duration, std::uint64_t>> m_samples;
};

// How one transfer may be stopped and what it is measured against.
struct TransferControl {
  CancelProbe cancel;                // empty: never cancelled
  std::shared_ptr<RateFloor> floor;  // empty: the request measures itself alone
};

}  // namespace internet
