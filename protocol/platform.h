#pragma once
// The platform value of every request. Each build of the client has its own, and each gets its own
// Updater from the server, so a self-update never changes a player's architecture; the server
// applies the rules of the client that asks.
#include <optional>
#include <string_view>

enum class Platform { WinXP, Win64, Linux };

inline constexpr Platform kPlatforms[] = {Platform::WinXP, Platform::Win64, Platform::Linux};

constexpr std::string_view PlatformValue(Platform platform) {
  switch (platform) {
    case Platform::WinXP: return "WinXP";  // the 32-bit Windows build
    case Platform::Win64: return "Win64";
    case Platform::Linux: return "Linux";
  }
  return {};
}

// Nothing for a value no client of ours sends.
constexpr std::optional<Platform> PlatformFromValue(std::string_view value) {
  for (const Platform platform : kPlatforms) {
    if (PlatformValue(platform) == value) return platform;
  }
  return std::nullopt;
}

// The Windows clients read names as Win32 does, and their programs end in ".exe".
constexpr bool IsWindowsPlatform(Platform platform) { return platform != Platform::Linux; }
