#include "protocol/query_encoding.h"

#include "protocol/protocol_limits.h"

bool NeedsQueryEscape(unsigned char byte) {
  if (byte <= 0x20 || byte >= 0x7F) return true;
  switch (byte) {
    case '%': case '&': case '#': case '+': case '=': case '?':  // the query's own syntax
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':  // not valid in a request line
      return true;
    default:
      return false;
  }
}

std::string EncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsQueryEscape(byte)) {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

std::string ListingQuery(std::string_view game, std::string_view platform) {
  return "game=" + EncodeQueryValue(game) + "&platform=" + EncodeQueryValue(platform);
}

std::string FileRequestTarget(std::string_view game, std::string_view platform, std::string_view dir,
                              std::string_view fileName) {
  return std::string(kScriptPath) + "?get=1&game=" + EncodeQueryValue(game) + "&platform=" +
         EncodeQueryValue(platform) + "&dir=" + EncodeQueryValue(dir) + "&filename=" + EncodeQueryValue(fileName);
}
