#include "server/connection_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWatchInterval{250};

}  // namespace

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

ConnectionGuard::ConnectionGuard(GuardSettings settings)
    : m_settings(std::move(settings)), m_watcher([this] { Watch(); }) {}

ConnectionGuard::~ConnectionGuard() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_watcher.join();
}

bool ConnectionGuard::Admit(const sockaddr* address) {
  const std::string text = AddressText(address);
  if (m_settings.trusted.count(text)) return true;
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_perAddress.find(text);
  return found == m_perAddress.end() || found->second < m_settings.perAddressLimit;
}

void ConnectionGuard::Opened(const void* key, int fd, const sockaddr* address) {
  const std::string text = AddressText(address);
  std::lock_guard<std::mutex> guard(m_lock);
  m_connections[key] = Connection{fd, text, Clock::now() + m_settings.requestDeadline};
  ++m_perAddress[text];
}

void ConnectionGuard::Closed(const void* key) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_connections.find(key);
  if (found == m_connections.end()) return;
  const auto count = m_perAddress.find(found->second.address);
  if (count != m_perAddress.end() && --count->second == 0) m_perAddress.erase(count);
  m_connections.erase(found);
}

void ConnectionGuard::RequestArrived(const void* key) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_connections.find(key);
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

void ConnectionGuard::Watch() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stopping) {
    m_wake.wait_for(lock, kWatchInterval);
    const auto now = Clock::now();
    for (auto& [key, connection] : m_connections) {
      if (connection.deadline > now) continue;
      // The socket is still the connection's: the library reports the end of a connection
      // (Closed, under this lock) before it closes the socket.
      ::shutdown(connection.fd, SHUT_RDWR);
      connection.deadline = Clock::time_point::max();
      ++m_expired;
    }
  }
}
