/*
 * Counts open connections by client address and by address prefix, decides whether a new one is
 * admitted, and runs a watcher thread that ends connections whose time is up. Every call is keyed
 * by one pointer per connection: Admit before it opens, Opened and Closed around it, and
 * RequestArrived and AnswerSent as each exchange goes. All tables are under m_lock, which the
 * watcher holds except while it waits. Trusted addresses skip the admission limits and the
 * send-stall abort, but they are still counted.
 */
#include "server/connection_guard.h"

#include "server/send_progress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
// Deadlines and stalls are checked this often, so a connection may outlive its deadline by up to a
// quarter second.
constexpr std::chrono::milliseconds kWatchInterval{250};

}  // namespace

// IPv4-mapped IPv6 addresses are printed as IPv4, so a client on a dual-stack socket gets the same
// text, counts and trust as it would over IPv4. Null or another family gives "-", which all such
// clients then share.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!address) return "-";
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return text;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof v4);
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    return text;
  }
  return "-";
}

std::string AddressPrefix(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!address) return "-";
  in_addr v4{};
  if (address->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
      in6_addr network{};
      std::memcpy(network.s6_addr, v6.s6_addr, 8);
      ::inet_ntop(AF_INET6, &network, text, sizeof text);
      return std::string(text) + "/64";
    }
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
  } else {
    return "-";
  }
  ::inet_ntop(AF_INET, &v4, text, sizeof text);
  const std::string whole(text);
  return whole.substr(0, whole.rfind('.'));
}

// The watcher thread starts here. Watch uses m_settings and the lock, so these must be declared
// before m_watcher to be initialized when it runs.
ConnectionGuard::ConnectionGuard(GuardSettings settings)
    : m_settings(std::move(settings)), m_watcher([this] { Watch(); }) {}

ConnectionGuard::~ConnectionGuard() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Setting m_stopping under the lock and then notifying means the watcher sees it at its next
    // wake at the latest; join waits for the watcher to leave its loop.
    m_stopping = true;
  }
  m_wake.notify_all();
  m_watcher.join();
}

bool ConnectionGuard::Trusted(const sockaddr* address) const {
  return !m_settings.trusted.empty() && m_settings.trusted.count(AddressText(address)) != 0;
}

bool ConnectionGuard::Admit(const sockaddr* address) {
  const std::string text = AddressText(address);
  // Trusted addresses skip every limit here, yet Opened still counts them. Admit only reads the
  // counts; only Opened raises them.
  if (m_settings.trusted.count(text)) return true;
  const std::string prefix = AddressPrefix(address);
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_perAddress.find(text);
  if (found != m_perAddress.end() && found->second >= m_settings.perAddressLimit) return false;
  // The last quarter below the total is shared out: each prefix holding connections may have
  // its share of the three quarters, so room is left for one that holds none.
  const std::size_t pressure = m_settings.totalLimit / 4 * 3;
  // With totalLimit 1000, pressure is 750. Below 750 open connections, anyone under the
  // per-address limit is admitted. From 750 on, a prefix holding none is admitted, and with 5
  // prefixes holding connections each may hold 150 (never less than 1).
  if (m_connections.size() < pressure) return true;
  const auto held = m_perPrefix.find(prefix);
  if (held == m_perPrefix.end()) return true;
  const std::size_t share = std::max<std::size_t>(1, pressure / m_perPrefix.size());
  return held->second < share;
}

void ConnectionGuard::Opened(const void* key, int fd, const sockaddr* address) {
  const std::string text = AddressText(address);
  std::string prefix = AddressPrefix(address);
  std::lock_guard<std::mutex> guard(m_lock);
  // Closed undoes exactly these two increments.
  ++m_perAddress[text];
  ++m_perPrefix[prefix];
  const auto now = Clock::now();
  Connection& connection = m_connections[key];
  connection.fd = fd;
  connection.address = text;
  connection.prefix = std::move(prefix);
  // The first deadline is for the whole request to arrive; the stall clock starts now.
  connection.deadline = now + m_settings.requestDeadline;
  connection.lastTaken = now;
  connection.trusted = m_settings.trusted.count(text) != 0;
}

void ConnectionGuard::Closed(const void* key) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_connections.find(key);
  if (found == m_connections.end()) return;
  const auto count = m_perAddress.find(found->second.address);
  // Counts that reach zero are erased, so m_perPrefix holds only prefixes with open connections,
  // whose number Admit divides by. An unknown key changes nothing.
  if (count != m_perAddress.end() && --count->second == 0) m_perAddress.erase(count);
  const auto share = m_perPrefix.find(found->second.prefix);
  if (share != m_perPrefix.end() && --share->second == 0) m_perPrefix.erase(share);
  m_connections.erase(found);
}

void ConnectionGuard::RequestArrived(const void* key) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_connections.find(key);
  // No deadline while a request is being served; Watch then only follows the reply's progress.
  if (found != m_connections.end()) found->second.deadline = Clock::time_point::max();
}

void ConnectionGuard::AnswerSent(const void* key) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_connections.find(key);
  if (found != m_connections.end()) found->second.deadline = Clock::now() + m_settings.keepAliveDeadline;
}

std::uint64_t ConnectionGuard::Expired() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_expired;
}

std::uint64_t ConnectionGuard::Stalled() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_stalled;
}

void ConnectionGuard::CheckSending(Connection& connection, Clock::time_point now) {
  // Runs under m_lock from Watch for connections whose deadline has not passed; if no progress can
  // be read, the connection is left as it is.
  const std::optional<SendProgress> progress = ReadSendProgress(connection.fd);
  if (!progress) return;
  // Nothing waiting, or more acknowledged since the last look, counts as the peer taking bytes and
  // restarts the stall clock. Only bytes that stay waiting with no new acknowledgement for
  // sendStall lead to an abort, and never for a trusted connection.
  if (progress->waiting == 0 || progress->acknowledged != connection.acknowledged) {
    connection.acknowledged = progress->acknowledged;
    connection.lastTaken = now;
  } else if (!connection.trusted && now - connection.lastTaken >= m_settings.sendStall) {
    AbortConnection(connection.fd);
    connection.ended = true;
    ++m_stalled;
    return;
  }
  // The library calls an answer sent once it is all in the socket's buffer, which can hold a
  // whole file: the wait for the next request begins when the peer has taken it.
  if (progress->waiting != 0 && connection.deadline != Clock::time_point::max()) {
    connection.deadline = std::max(connection.deadline, now + m_settings.keepAliveDeadline);
  }
}

void ConnectionGuard::Watch() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stopping) {
    m_wake.wait_for(lock, kWatchInterval);
    const auto now = Clock::now();
    for (auto& [key, connection] : m_connections) {
      // Ended connections stay in the table until Closed removes them; they are only skipped.
      if (connection.ended) continue;
      // The socket is still the connection's: the library reports the end of a connection
      // (Closed, under this lock) before it closes the socket.
      if (connection.deadline > now) {
        CheckSending(connection, now);
        continue;
      }
      ::shutdown(connection.fd, SHUT_RDWR);
      connection.ended = true;
      ++m_expired;
    }
  }
}
