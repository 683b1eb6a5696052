#include "protocol/extended_listing.h"

#include <limits>

std::string FormatExtendedFileLine(std::string_view name, std::string_view md5, std::uint64_t size,
                                   const Sha256Digest& sha256) {
  std::string line;
  line.reserve(name.size() + md5.size() + 88);
  line.append(name).append(",").append(md5).append(",").append(std::to_string(size)).append(",");
  line.append(Sha256ToHex(sha256));
  return line;
}

std::optional<std::uint64_t> ParseDecimalU64(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ExtendedFileFields> ParseExtendedFields(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> size = ParseDecimalU64(text.substr(0, comma));
  const std::optional<Sha256Digest> digest = Sha256FromHex(text.substr(comma + 1));
  if (!size || !digest) return std::nullopt;
  return ExtendedFileFields{*size, *digest};
}
