#pragma once
// Keeps a few slow or greedy clients from taking every connection: at most so many connections
// per client address (proxies the publisher trusts are exempt, since every player behind them
// shares their address), and a deadline for each request to arrive whole, however slowly its
// bytes trickle in. A connection past its deadline is shut down; the HTTP library then closes it.
// A connection whose peer takes no byte of what we wrote for a while (a send stall) is ended too:
// a peer that asks for a large file and stops reading would otherwise hold its connection until
// the library's idle time-out.
// Near the total, each address prefix (IPv4 /24, IPv6 /64) gets a fair share of what is left
// below it, and a prefix that holds none finds room: a flood from many addresses of one network
// cannot take every connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <sys/socket.h>

struct GuardSettings {
  unsigned perAddressLimit = 64;
  unsigned totalLimit = 1000;  // the HTTP library's (HttpServer sets it)
  std::chrono::milliseconds requestDeadline{10000};  // from connecting to the whole request
  std::chrono::milliseconds keepAliveDeadline{15000};  // from one answer taken whole to the next request
  // How long a peer may take none of the bytes written to it (never a trusted proxy's: it takes a
  // reply as the player behind it does, in pieces of its own size). A line at 1 KiB/s acknowledges a
  // segment every second or two, and a client that reads little at a time may leave its receive
  // window shut for several seconds; 20 s is three times shorter than the library's idle time-out.
  std::chrono::milliseconds sendStall{20000};
  std::set<std::string> trusted;  // numeric addresses, as AddressText gives them
  // Requests a second each client a trusted proxy forwards may make, with bursts of ten seconds'
  // worth (server/forwarded_limit.h).
  unsigned forwardedPerSecond = 200;
};

// "127.0.0.1", "::1"; an IPv4 address mapped into IPv6 is written as IPv4.
std::string AddressText(const sockaddr* address);
// The network an address belongs to for fairness: "203.0.113" (/24), "2001:db8:0:1::/64".
std::string AddressPrefix(const sockaddr* address);

class ConnectionGuard {
 public:
  explicit ConnectionGuard(GuardSettings settings);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Whether a new connection from `address` may be taken.
  bool Admit(const sockaddr* address);
  // A connection (any key unique while it lives) opened on socket `fd`, and its end.
  void Opened(const void* key, int fd, const sockaddr* address);
  void Closed(const void* key);
  // The request on the connection has arrived whole; the next one may now begin.
  void RequestArrived(const void* key);
  void AnswerSent(const void* key);

  const GuardSettings& Settings() const { return m_settings; }
  // Whether `address` is a proxy the publisher trusts.
  bool Trusted(const sockaddr* address) const;

  // Connections shut down for missing their deadline so far, and ended for a send stall.
  std::uint64_t Expired() const;
  std::uint64_t Stalled() const;

 private:
  struct Connection {
    int fd = -1;
    std::string address;
    std::string prefix;
    std::chrono::steady_clock::time_point deadline;  // max() while an answer is under way
    std::uint64_t acknowledged = 0;                  // by the peer, when last looked at
    std::chrono::steady_clock::time_point lastTaken;  // when the peer last took a byte, or owed none
    bool trusted = false;                            // a proxy's: relays as its players take
    bool ended = false;                              // shut down here; the library closes it
  };
  void Watch();
  // Ends `connection` if its peer has taken nothing for too long; else, while a reply still
  // waits in the socket, holds off the wait for the next request.
  void CheckSending(Connection& connection, std::chrono::steady_clock::time_point now);

  const GuardSettings m_settings;
  mutable std::mutex m_lock;  // guards every member below
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::unordered_map<const void*, Connection> m_connections;
  std::unordered_map<std::string, unsigned> m_perAddress;
  std::unordered_map<std::string, unsigned> m_perPrefix;
  std::uint64_t m_expired = 0;
  std::uint64_t m_stalled = 0;
  std::thread m_watcher;  // last: starts once the members above exist
};
