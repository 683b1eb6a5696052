#pragma once
// What a run knows of its line to the server: its round trip and its bandwidth, and from them the
// gap below which two wanted pieces of the pack are asked for as one range.
//
// The round trip: the listing's wait from sending its request to its first body bytes, halved (its
// connection was new, so the wait holds the connection's handshake and the request), and from then
// on the shortest wait of any pack request for its reply's headers. The bandwidth: the listing's
// body bytes after the first piece over the time they took, and once pack replies have brought
// 256 KiB, their bytes over the time from the first of them to the latest byte, all slots
// together: the line as the run fills it.
//
// Merging costs the gap's bytes; a range of its own costs its share of a request's round trip, a
// request carrying up to kMaxRangesPerRequest ranges. So the gap is bandwidth x round trip /
// kMaxRangesPerRequest, never below what a part costs in headers and never above 1 MiB.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "engine/listed_dir.h"

class LineMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineMeter(const LineSample& listing);

  // A pack request waited `wait` for its reply's headers.
  void HeadersAfter(Clock::duration wait);
  // `bytes` of a pack reply arrived now.
  void Received(std::uint64_t bytes);

  std::chrono::microseconds RoundTrip() const;
  // Bytes per second; nothing while not measured.
  std::optional<double> Bandwidth() const;
  // Neighbouring wanted bytes closer than this are one range.
  std::uint64_t Gap() const;
  // The bytes the line carries in one round trip (bandwidth x round trip); nothing while not measured.
  std::optional<std::uint64_t> InFlight() const;

 private:
  mutable std::mutex m_mutex;  // guards every field below
  Clock::duration m_roundTrip{};
  std::optional<double> m_listingRate;
  std::optional<Clock::time_point> m_firstReply;
  Clock::time_point m_lastByte{};
  std::uint64_t m_replyBytes = 0;
};
