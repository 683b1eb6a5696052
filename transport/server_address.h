#pragma once
// Where the update server is: the built-in address, or KESTRUNE_UPDATE_SERVER given as host,
// host:port, http://host[:port] or https://host[:port].
#include <cstdint>
#include <optional>
#include <string>

struct ServerAddress {
  std::wstring host;
  std::optional<std::uint16_t> port;  // replaces the caller's port when given; https: 443 by default
  bool secure = false;                // https: TLS with certificate verification
};

// Parses one address text; nothing when it is malformed.
std::optional<ServerAddress> ParseServerAddress(const std::string& text);

// The address in force for this process: the environment's, else the built-in one.
ServerAddress GetUpdateServerAddress();
