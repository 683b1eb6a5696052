#include "engine/content_range.h"

#include <string_view>

#include "engine/name_rules.h"
#include "protocol/extended_listing.h"

bool ContentRangeMatches(const std::optional<std::string>& header, std::uint64_t first,
                         std::optional<std::uint64_t> size, std::uint64_t contentLength) {
  if (!header) return false;
  std::string_view text(*header);
  constexpr std::string_view kUnit = "bytes ";
  if (text.size() < kUnit.size() || !EqualsIgnoringAsciiCase(text.substr(0, kUnit.size()), kUnit)) return false;
  text.remove_prefix(kUnit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const auto from = ParseDecimalU64(text.substr(0, dash));
  const auto to = ParseDecimalU64(text.substr(dash + 1, slash - dash - 1));
  const auto total = ParseDecimalU64(text.substr(slash + 1));
  if (!from || !to || !total || *from != first || *total == 0 || *to != *total - 1) return false;
  // An empty or backward range is no rest of a file (and its length would wrap below).
  if (*from > *to) return false;
  if (size && *total != *size) return false;
  return contentLength == 0 || contentLength == *total - first;
}
