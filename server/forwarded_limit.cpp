/*
 * Turns a trusted proxy's X-Forwarded-For lines into one key per client and meters each key with a
 * token bucket. ForwardedClient takes the entry after the last comma of the last line, strips
 * blanks and any port, and renders what inet_pton accepts through AddressText or AddressPrefix.
 * Take then finds or makes that key's bucket, refills it for the time since it was last seen, and
 * spends one token or refuses. The map and the recency list change together on every call, so one
 * mutex covers both.
 */
#include "server/forwarded_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>

#include "server/connection_guard.h"

namespace {

constexpr std::string_view kBlank = " \t";

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// "[2001:db8::1]:443" and "203.0.113.7:5000" as proxies may write them, without the port.
std::string_view WithoutPort(std::string_view entry) {
  // An unclosed bracket gives an empty view, which inet_pton rejects, so the caller returns empty.
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    return close == std::string_view::npos ? std::string_view() : entry.substr(1, close - 1);
  }
  const std::size_t colon = entry.find(':');
  // Exactly one colon is host and port; with two or more the colons belong to a bare IPv6 address,
  // so "2001:db8::1" is kept whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return entry.substr(0, colon);
  }
  return entry;
}

}  // namespace

std::string ForwardedClient(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return {};
  const std::string_view line = lines.back();
  const std::size_t comma = line.rfind(',');
  const std::string address(WithoutPort(Trimmed(comma == std::string_view::npos ? line : line.substr(comma + 1))));
  // Zeroed storage leaves the port and other fields zero; the family is set only once a parse
  // succeeds.
  sockaddr_storage storage{};
  if (::inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
    storage.ss_family = AF_INET;
    return AddressText(reinterpret_cast<const sockaddr*>(&storage));
  }
  if (::inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr) == 1) {
    storage.ss_family = AF_INET6;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    // An IPv4 client written as IPv6 is the IPv4 client.
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) ? AddressText(reinterpret_cast<const sockaddr*>(&storage))
                                                : AddressPrefix(reinterpret_cast<const sockaddr*>(&storage));
  }
  return {};
}

// m_perSecond is declared before m_burst, so m_burst reads the clamped rate: perSecond 0 becomes
// 1, with a burst of 10 tokens.
ForwardedLimit::ForwardedLimit(unsigned perSecond, std::size_t capacity)
    : m_perSecond(std::max(1u, perSecond)),
      m_burst(10.0 * m_perSecond),
      m_capacity(std::max<std::size_t>(1, capacity)) {}

ForwardedLimit::Verdict ForwardedLimit::Take(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_buckets.find(client);
  if (found == m_buckets.end()) {
    // The front of m_byAge is the key left untouched longest; its map entry and list node go
    // together, which keeps the two containers the same size.
    if (m_buckets.size() >= m_capacity) {
      m_buckets.erase(m_byAge.front());
      m_byAge.pop_front();
    }
    m_byAge.push_back(client);
    // A new client starts with a full burst, so its first m_burst requests pass at once.
    found = m_buckets.emplace(client, Bucket{m_burst, now, false, std::prev(m_byAge.end())}).first;
  } else {
    // splice moves the node to the back without invalidating the iterator stored in the bucket.
    m_byAge.splice(m_byAge.end(), m_byAge, found->second.age);
  }
  Bucket& bucket = found->second;
  const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
  // A `now` at or before the last refill adds nothing and leaves `refilled` where it was.
  if (elapsed > 0) {
    bucket.tokens = std::min(m_burst, bucket.tokens + elapsed * m_perSecond);
    bucket.refilled = now;
  }
  Verdict verdict;
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    bucket.refusing = false;
    return verdict;
  }
  verdict.allowed = false;
  // The wait for one whole token, at least a second: with 0.4 tokens at 5 a second, (1 - 0.4) / 5
  // = 0.12, rounded up to 1.
  verdict.retryAfterSeconds = static_cast<unsigned>(std::max(1.0, std::ceil((1.0 - bucket.tokens) / m_perSecond)));
  verdict.startsRefusing = !bucket.refusing;
  bucket.refusing = true;
  return verdict;
}

std::size_t ForwardedLimit::Clients() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_buckets.size();
}
