#include "server/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace {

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

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

std::string ListenAddress::Url(std::uint16_t port) const {
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseListenAddress(const std::string& text, ListenAddress& address, std::string& error) {
  address = ListenAddress{};
  std::string host;
  std::string portText;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "expected [IPV6]:PORT, got \"" + text + "\"";
      return false;
    }
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
    bracketed = true;
  } else {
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
  if (std::uint16_t port = 0; !ParsePort(portText, port)) {
    error = "invalid port \"" + portText + "\"";
    return false;
  }

  addrinfo hints{};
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
  if (chosen->ai_family != AF_INET && chosen->ai_family != AF_INET6) {
    error = "\"" + host + "\" is not an IP address";
    return false;
  }
  std::memcpy(&address.socket, chosen->ai_addr, chosen->ai_addrlen);
  address.socketSize = chosen->ai_addrlen;
  address.ipv6 = chosen->ai_family == AF_INET6;
  address.host = host;
  return true;
}
