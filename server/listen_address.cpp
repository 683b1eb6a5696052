/*
 * Parses the --listen text into a socket address ready for binding, and gives back its port and
 * URL. ParseListenAddress takes three shapes. ":PORT" binds every address, on IPv6 when an IPv6
 * socket can be created. "[IPV6]:PORT" and "HOST:PORT" are split, their port checked by ParsePort,
 * and the host resolved by getaddrinfo, with an IPv4 result preferred. Port reads the filled
 * sockaddr_storage back according to its family.
 */
#include "server/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "common/fd_posix.h"

namespace {

// Accepts one to five decimal digits only, so the value cannot overflow before the range check.
// "00080" gives 80, while "65536", "+80" and "" are rejected.
bool ParsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Deleter that lets unique_ptr release a getaddrinfo result on every return path.
struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

std::uint16_t ListenAddress::Port() const {
  // The port is read from the structure of the stored family and turned from network to host
  // order.
  if (socket.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&socket)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&socket)->sin_port);
}

std::string ListenAddress::Url(std::uint16_t port) const {
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseListenAddress(const std::string& text, ListenAddress& address, std::string& error) {
  // Reset first, so no field from an earlier parse survives into this one.
  address = ListenAddress{};
  if (!text.empty() && text.front() == ':') {
    std::uint16_t port = 0;
    if (!ParsePort(text.substr(1), port)) {
      error = "invalid port \"" + text.substr(1) + "\"";
      return false;
    }
    // Every address: IPv6 with IPv4 mapped in where the machine has IPv6, IPv4 alone otherwise.
    const UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.Valid()) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address.socket);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_any;
      v6.sin6_port = htons(port);
      address.socketSize = sizeof v6;
      address.ipv6 = true;
      address.anyFamily = true;
      address.host = "::";
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address.socket);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      v4.sin_port = htons(port);
      address.socketSize = sizeof v4;
      address.host = "0.0.0.0";
    }
    return true;
  }
  std::string host;
  std::string portText;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // For "[::1]:80" close is 4, giving host "::1" and port "80". "[::1]" and "[::1]80" fail
    // because no ':' follows the bracket.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "expected [IPV6]:PORT, got \"" + text + "\"";
      return false;
    }
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
    bracketed = true;
  } else {
    // The last colon splits host from port, so "localhost:8080" gives localhost. A host that still
    // holds a colon, as in "::1:80", is refused and brackets are asked for.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      error = "expected ADDR:PORT, got \"" + text + "\"";
      return false;
    }
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      error = "an IPv6 address goes in brackets: [" + host + "]:PORT";
      return false;
    }
  }
  // The port is only validated here. getaddrinfo gets the text itself, with AI_NUMERICSERV so that
  // it is never looked up as a service name.
  if (std::uint16_t port = 0; !ParsePort(portText, port)) {
    error = "invalid port \"" + portText + "\"";
    return false;
  }

  addrinfo hints{};
  // A bracketed host is resolved as IPv6 only.
  hints.ai_family = bracketed ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
  if (result != 0 || found == nullptr) {
    error = "cannot resolve \"" + host + "\": " + ::gai_strerror(result);
    return false;
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
  // Prefer IPv4 for a name that has both, so "localhost" means 127.0.0.1 as clients expect.
  const addrinfo* chosen = found;
  for (const addrinfo* item = found; item; item = item->ai_next) {
    if (item->ai_family == AF_INET) {
      chosen = item;
      break;
    }
  }
  // Only IPv4 and IPv6 results are accepted.
  if (chosen->ai_family != AF_INET && chosen->ai_family != AF_INET6) {
    error = "\"" + host + "\" is not an IP address";
    return false;
  }
  std::memcpy(&address.socket, chosen->ai_addr, chosen->ai_addrlen);
  address.socketSize = chosen->ai_addrlen;
  address.ipv6 = chosen->ai_family == AF_INET6;
  // anyFamily is set for an unspecified IPv6 address, as "[::]:80" gives, like the ":PORT" case on
  // IPv6.
  address.anyFamily =
      address.ipv6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&address.socket)->sin6_addr);
  address.host = host;
  return true;
}
