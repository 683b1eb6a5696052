#pragma once
// The text rules of HTTP header lines, for the transports that read a reply's headers by name.
#include <cctype>
#include <string_view>

namespace internet {

// Header names compare without regard to ASCII letter case.
inline bool HeaderNamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A header value without the blanks around it and without its line end.
inline std::string_view TrimmedHeaderText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace internet
