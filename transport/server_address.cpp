#include "transport/server_address.h"

#include <cstdlib>
#include <string_view>

#include "common/ascii_case.h"
#include "common/text.h"

#ifndef KESTRUNE_UPDATE_SERVER_ADDRESS
#define KESTRUNE_UPDATE_SERVER_ADDRESS "localhost"
#endif

namespace {

constexpr std::size_t kMaxHostLength = 255;

// Accepts 1 to 5 ASCII digits valued 1 to 65535: "8080" gives 8080, while "0", "65536" or "80a"
// give nullopt. The length cap keeps the running value at most 99999, so it cannot overflow.
std::optional<std::uint16_t> ParsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

std::optional<ServerAddress> ParseServerAddress(const std::string& text) {
  std::string_view rest = text;
  ServerAddress address;
  if (StartsWithIgnoringAsciiCase(rest, "https://")) {
    address.secure = true;
    rest.remove_prefix(8);
  } else if (StartsWithIgnoringAsciiCase(rest, "http://")) {
    rest.remove_prefix(7);
  }
  // A URL may end in a bare "/"; any other path has no meaning here.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  std::string_view host;
  std::string_view portText;
  bool hasPort = false;
  if (!rest.empty() && rest.front() == '[') {
    // An IPv6 literal: [addr] or [addr]:port.
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" the host is "::1" without its brackets and the port text is "8080";
    // anything after "]" that does not start with a colon fails.
    host = rest.substr(1, close - 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
      hasPort = true;
    }
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    const auto colon = rest.find(':');
    // Splits at the first colon, so an unbracketed IPv6 literal such as "::1" leaves an empty host
    // and is rejected.
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = rest.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
      if (!IsHostCharacter(c)) return std::nullopt;
    }
  }
  if (host.size() > kMaxHostLength) return std::nullopt;
  if (hasPort) {
    address.port = ParsePort(portText);
    if (!address.port) return std::nullopt;
  } else if (address.secure) {
    address.port = 443;  // TLS is not spoken on the plain-HTTP port 80
  }
  address.host = ToWide(host);
  return address;
}

ServerAddress GetUpdateServerAddress() {
  const char* configured = std::getenv("KESTRUNE_UPDATE_SERVER");
  if (configured && *configured) {
    // A malformed address must not send the player's requests to the built-in server instead:
    // an empty host makes the connection fail, which the dialog reports.
    if (auto parsed = ParseServerAddress(configured)) return *parsed;
    return ServerAddress{};
  }
  // Reached only when the variable is unset or empty.
  if (auto builtIn = ParseServerAddress(KESTRUNE_UPDATE_SERVER_ADDRESS)) return *builtIn;
  return ServerAddress{};
}
