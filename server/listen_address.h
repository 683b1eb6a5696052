#pragma once
// The address given to --listen: "HOST:PORT" or "[IPV6]:PORT"; port 0 picks a free port.
#include <sys/socket.h>

#include <cstdint>
#include <string>

struct ListenAddress {
  std::string host;  // as given, brackets of an IPv6 literal removed
  bool ipv6 = false;
  sockaddr_storage socket{};
  socklen_t socketSize = 0;

  // "http://HOST:PORT" with the port actually bound.
  std::string Url(std::uint16_t port) const;
};

bool ParseListenAddress(const std::string& text, ListenAddress& address, std::string& error);
