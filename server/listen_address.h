#pragma once
// The address given to --listen: "HOST:PORT", "[IPV6]:PORT", or ":PORT" for every address of the
// machine (IPv6 and IPv4 alike); port 0 picks a free port.
#include <sys/socket.h>

#include <cstdint>
#include <string>

struct ListenAddress {
  std::string host;  // as given, brackets of an IPv6 literal removed
  bool ipv6 = false;
  bool anyFamily = false;  // ":PORT": IPv4 clients are taken on the IPv6 socket too
  sockaddr_storage socket{};
  socklen_t socketSize = 0;

  // "http://HOST:PORT" with the port actually bound.
  std::string Url(std::uint16_t port) const;
  // The port asked for.
  std::uint16_t Port() const;
};

bool ParseListenAddress(const std::string& text, ListenAddress& address, std::string& error);
