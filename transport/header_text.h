#pragma once
// The text rules of HTTP header lines, for the transports that read a reply's headers by name.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii_case.h"

namespace internet {

// A header value without the blanks around it and without its line end.
inline std::string_view TrimmedHeaderText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A reply's header fields as name and value, in the order they came.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Adds one header line (not the status line; its line end may still be on it): a folded line
// continues the previous field's value, and a line without a name is ignored.
inline void AddHeaderLine(HeaderFields& fields, std::string_view line) {
  if (line.empty()) return;
  if (line.front() == ' ' || line.front() == '\t') {
    const std::string_view more = TrimmedHeaderText(line);
    if (!fields.empty() && !more.empty()) fields.back().second.append(" ").append(more);
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  fields.emplace_back(std::string(line.substr(0, colon)), std::string(TrimmedHeaderText(line.substr(colon + 1))));
}

// The value of the first field called `name`, in any letter case.
inline std::optional<std::string> FindHeaderValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& [field, value] : fields) {
    if (EqualsIgnoringAsciiCase(field, name)) return value;
  }
  return std::nullopt;
}

}  // namespace internet
