/*
 * Keeps the line's round trip and bandwidth under one mutex, fed from pack requests by
 * HeadersAfter and Received, and derives from them the bytes in flight and the merge gap.
 */
#include "engine/line_meter.h"

#include <algorithm>

#include "engine/pack_plan.h"

namespace {

// Pack replies measure the line once they brought this much, over at least this long.
constexpr std::uint64_t kMeasuredBytes = 256 * 1024;
constexpr auto kMeasuredTime = std::chrono::milliseconds(20);
// A listing body shorter than this says little about the line.
constexpr std::uint64_t kListingMeasuredBytes = 32 * 1024;
constexpr std::uint64_t kLargestGap = 1 << 20;

}  // namespace

// The listing's wait for its first bytes is halved as the first round trip; its rate counts only
// when the rest brought at least 32 KiB over a nonzero time.
LineMeter::LineMeter(const LineSample& listing) : m_roundTrip(listing.firstBytes / 2) {
  const double seconds = std::chrono::duration<double>(listing.rest).count();
  if (listing.restBytes >= kListingMeasuredBytes && seconds > 0) {
    m_listingRate = static_cast<double>(listing.restBytes) / seconds;
  }
}

void LineMeter::HeadersAfter(Clock::duration wait) {
  std::lock_guard guard(m_mutex);
  // A zero round trip is replaced by any wait; otherwise only a shorter wait wins, so the field
  // holds the smallest seen.
  if (m_roundTrip <= Clock::duration::zero() || wait < m_roundTrip) m_roundTrip = wait;
  if (!m_firstReply) m_firstReply = Clock::now();
}

void LineMeter::Received(std::uint64_t bytes) {
  const Clock::time_point now = Clock::now();
  std::lock_guard guard(m_mutex);
  if (!m_firstReply) m_firstReply = now;
  m_replyBytes += bytes;
  m_lastByte = now;
}

std::chrono::microseconds LineMeter::RoundTrip() const {
  std::lock_guard guard(m_mutex);
  return std::chrono::duration_cast<std::chrono::microseconds>(m_roundTrip);
}

std::optional<double> LineMeter::Bandwidth() const {
  std::lock_guard guard(m_mutex);
  // Pack replies take over once they brought 256 KiB over at least 20 ms; before that the
  // listing's rate stands, which may be none.
  if (m_firstReply && m_replyBytes >= kMeasuredBytes && m_lastByte - *m_firstReply >= kMeasuredTime) {
    return static_cast<double>(m_replyBytes) / std::chrono::duration<double>(m_lastByte - *m_firstReply).count();
  }
  return m_listingRate;
}

std::optional<std::uint64_t> LineMeter::InFlight() const {
  const std::optional<double> bandwidth = Bandwidth();
  if (!bandwidth) return std::nullopt;
  return static_cast<std::uint64_t>(*bandwidth * std::chrono::duration<double>(RoundTrip()).count());
}

std::uint64_t LineMeter::Gap() const {
  const std::optional<double> bandwidth = Bandwidth();
  const double roundTrip = std::chrono::duration<double>(RoundTrip()).count();
  if (!bandwidth) return kPartOverhead;
  // For example, 10 MB/s over a 0.02 s round trip is 200,000 bytes, divided among
  // kMaxRangesPerRequest ranges, then held between kPartOverhead and 1 MiB.
  const double gap = *bandwidth * roundTrip / static_cast<double>(kMaxRangesPerRequest);
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(gap), kPartOverhead, kLargestGap);
}
