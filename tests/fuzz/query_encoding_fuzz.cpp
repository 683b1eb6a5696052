// Percent-encoding of query values: whatever the encoder chooses to encode, the value decodes back
// exactly (with the server library's own decoder), nothing that would break the query's structure
// or the request line travels raw, and a whole file request splits back into its five values.
#include <microhttpd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "protocol/query_encoding.h"

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::string Decode(std::string_view encoded) {
  std::string text(encoded);
  text.push_back('\0');
  const std::size_t length = MHD_http_unescape(text.data());
  text.resize(length);
  return text;
}

void CheckEncoded(std::string_view value, std::string_view encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto byte = static_cast<unsigned char>(encoded[i]);
    if (byte == '%') {
      FUZZ_CHECK(i + 2 < encoded.size() && IsHex(encoded[i + 1]) && IsHex(encoded[i + 2]));
      continue;
    }
    // Never raw: what the encoder says it encodes, and what would end or split the request line
    // or the query.
    FUZZ_CHECK(!NeedsQueryEscape(byte));
    FUZZ_CHECK(byte > 0x20 && byte < 0x7F);
    FUZZ_CHECK(byte != '&' && byte != '=' && byte != '#' && byte != '+' && byte != '?');
  }
  FUZZ_CHECK(Decode(encoded) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string encoded = EncodeQueryValue(input);
  CheckEncoded(input, encoded);

  // Five values separated by byte 0x00 in the input.
  std::vector<std::string_view> values;
  std::size_t start = 0;
  while (values.size() < 4) {
    const std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) break;
    values.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  values.push_back(input.substr(start));
  while (values.size() < 5) values.emplace_back();

  const std::string target = FileRequestTarget(values[0], values[1], values[2], values[3]);
  const std::size_t question = target.find('?');
  FUZZ_CHECK(question != std::string::npos && target.find('?', question + 1) == std::string::npos);
  FUZZ_CHECK(target.find('#') == std::string::npos);
  std::vector<std::string> pairs;
  std::string_view query = std::string_view(target).substr(question + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    pairs.emplace_back(query.substr(0, amp));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  FUZZ_CHECK(pairs.size() == 5);
  const char* keys[] = {"get", "game", "platform", "dir", "filename"};
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t equals = pairs[i].find('=');
    FUZZ_CHECK(equals != std::string::npos && pairs[i].substr(0, equals) == keys[i]);
    FUZZ_CHECK(pairs[i].find('=', equals + 1) == std::string::npos);
    const std::string value = Decode(std::string_view(pairs[i]).substr(equals + 1));
    FUZZ_CHECK(i == 0 ? value == "1" : value == values[i - 1]);
  }

  const std::string listing = ListingQuery(values[0], values[1]);
  FUZZ_CHECK(listing == "game=" + EncodeQueryValue(values[0]) + "&platform=" + EncodeQueryValue(values[1]));
  return 0;
}
