#pragma once
// Which file names from a listing may be written in the game's folder. A listing comes from the
// network: a name must not reach outside the folder or onto our own working file.
#include <string_view>

// True for a relative name that stays inside the current folder: not absolute, no drive letter,
// no ".." component, not the download's working file "temp.dat", and nothing the platform reads
// as a separator or stream marker.
bool IsSafeListedName(std::string_view name);

// The platform's own part of that rule.
bool IsPlatformSafeName(std::string_view name);

// Names and digests compare letters A-Z without regard to case, and nothing else.
template <typename Char>
bool EqualsIgnoringAsciiCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](Char c) { return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
