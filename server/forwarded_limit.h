#pragma once
// Behind a proxy the publisher trusts, one connection carries the requests of many players, so
// connections say nothing about who asks: each client the proxy forwards is held to so many
// requests a second instead (a token bucket per client, with bursts of ten seconds' worth).
// Past it, requests are answered 503 with Retry-After. The table of clients is bounded: under a
// spray of addresses, the longest unseen is forgotten first.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The client a trusted proxy forwarded a request for, from the X-Forwarded-For lines in order:
// the last entry, which that proxy appended (the entries before it came with the request and
// prove nothing). An IPv4 address as it is ("203.0.113.7"), an IPv6 one by its /64, as a player
// holds a whole /64 ("2001:db8:0:1::/64"); a port after the address is ignored. Empty when the
// last entry is no address.
std::string ForwardedClient(const std::vector<std::string_view>& lines);

class ForwardedLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultCapacity = 65536;

  explicit ForwardedLimit(unsigned perSecond, std::size_t capacity = kDefaultCapacity);

  struct Verdict {
    bool allowed = true;
    unsigned retryAfterSeconds = 0;  // when refused: until the next request would be let through
    bool startsRefusing = false;     // the first refusal since this client was last let through
  };
  // Counts one request of `client` at `now`.
  Verdict Take(const std::string& client, Clock::time_point now);

  unsigned PerSecond() const { return m_perSecond; }
  std::size_t Clients() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point refilled;
    bool refusing = false;
    std::list<std::string>::iterator age;  // its place in m_byAge
  };

  const unsigned m_perSecond;
  const double m_burst;
  const std::size_t m_capacity;
  mutable std::mutex m_lock;  // guards m_buckets and m_byAge
  std::unordered_map<std::string, Bucket> m_buckets;
  std::list<std::string> m_byAge;  // clients, the longest unseen first
};
