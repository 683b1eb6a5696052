/*
 * Reads transfer limits from the environment once, keeps them behind a lock, and measures a
 * transfer's rate against its waiting time. CurrentTransferLimits fills the shared limits on its
 * first call unless SetTransferLimits set them already, and each caller gets a copy. RateFloor
 * keeps running totals of waiting time and bytes plus a trail of samples, so Stalled can compare
 * the bytes of the last window with the floor.
 */
#include "transport/transfer_control.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace internet {
namespace {

// Accepts only decimal digits with a value of at least 1: "30" gives 30, while "0", "-5", "3s" and
// empty text give nothing. A value above 1000000000 before its last digit is refused, which keeps
// the product far from overflow.
std::optional<std::uint64_t> PositiveNumber(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || value > 1000000000) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(*c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::mutex g_limitsLock;  // guards g_limits
std::optional<TransferLimits> g_limits;

}  // namespace

TransferLimits TransferLimitsFrom(const std::function<const char*(const char*)>& lookup) {
  TransferLimits limits;
  using std::chrono::seconds;
  if (const auto value = PositiveNumber(lookup("KESTRUNE_CONNECT_SECONDS"))) limits.connect = seconds(*value);
  if (const auto value = PositiveNumber(lookup("KESTRUNE_HEADER_SECONDS"))) limits.header = seconds(*value);
  if (const auto value = PositiveNumber(lookup("KESTRUNE_STALL_SECONDS"))) limits.stallWindow = seconds(*value);
  if (const auto value = PositiveNumber(lookup("KESTRUNE_STALL_FLOOR"))) limits.floorBytesPerSecond = *value;
  return limits;
}

TransferLimits CurrentTransferLimits() {
  std::lock_guard guard(g_limitsLock);
  // Only the first call reads the environment; if SetTransferLimits ran earlier, the environment
  // is never read.
  if (!g_limits) g_limits = TransferLimitsFrom([](const char* name) { return std::getenv(name); });
  return *g_limits;
}

void SetTransferLimits(const TransferLimits& limits) {
  std::lock_guard guard(g_limitsLock);
  g_limits = limits;
}

RateFloor::RateFloor(std::chrono::milliseconds window, std::uint64_t bytesPerSecond)
    : m_window(window),
      m_floorBytes(static_cast<std::uint64_t>(window.count()) * bytesPerSecond / 1000) {
  // A (0, 0) sample is the first baseline, so m_samples always has a front.
  m_samples.emplace_back(Duration{0}, 0);
}

void RateFloor::Record(std::chrono::steady_clock::duration waited, std::uint64_t bytes) {
  std::lock_guard guard(m_lock);
  // Non-positive waits are not added, so m_waited never goes back.
  if (waited > Duration{0}) m_waited += waited;
  m_bytes += bytes;
  // A sample is taken once 1/32 window of waiting has passed since the last; a 60 s window samples
  // about every 1875 ms.
  if (m_waited - m_samples.back().first >= m_window / 32) m_samples.emplace_back(m_waited, m_bytes);
  // Keep one sample at or before the start of the current window as its baseline.
  while (m_samples.size() >= 2 && m_samples[1].first <= m_waited - m_window) m_samples.pop_front();
}

bool RateFloor::Stalled() const {
  std::lock_guard guard(m_lock);
  // After the first window, the front sample is the last one at or before the window's start, and
  // the bytes since it are compared with the floor.
  if (m_waited < m_window) return false;
  return m_bytes - m_samples.front().second < m_floorBytes;
}

}  // namespace internet
