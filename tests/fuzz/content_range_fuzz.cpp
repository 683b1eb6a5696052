// The Content-Range check of a resumed download: a reply is taken as the rest of a partial file
// only when its header names exactly that rest, in the one canonical form, so a hostile or
// confused server can never make us append a part we did not ask for; and every header that does
// name the rest is taken.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "engine/content_range.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::uint64_t Take64(const std::uint8_t*& data, std::size_t& size) {
  std::uint64_t value = 0;
  const std::size_t count = size < 8 ? size : 8;
  std::memcpy(&value, data, count);
  data += count;
  size -= count;
  return value;
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string Canonical(std::uint64_t first, std::uint64_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = *data++;
  --size;
  // Small numbers most of the time, so that the header and the numbers meet.
  const auto number = [&] {
    const std::uint64_t value = Take64(data, size);
    return (flags & 0x80) ? value : value % 4096;
  };
  const std::uint64_t first = number();
  const std::uint64_t listed = number();
  const std::uint64_t length = number();
  const std::optional<std::uint64_t> size64 = (flags & 1) ? std::optional<std::uint64_t>(listed) : std::nullopt;
  const std::string header(reinterpret_cast<const char*>(data), size);

  if (ContentRangeMatches(header, first, size64, length)) {
    // Taken only as "bytes FIRST-LAST/TOTAL" naming a non-empty rest from `first`.
    const std::size_t slash = header.rfind('/');
    FUZZ_CHECK(slash != std::string::npos);
    const std::string totalText = header.substr(slash + 1);
    FUZZ_CHECK(!totalText.empty() && totalText.size() <= 20);
    const std::uint64_t total = std::stoull(totalText);
    FUZZ_CHECK(Lower(header) == Canonical(first, total));
    FUZZ_CHECK(first < total);
    FUZZ_CHECK(!size64 || *size64 == total);
    FUZZ_CHECK(length == 0 || length == total - first);
  }
  FUZZ_CHECK(!ContentRangeMatches(std::nullopt, first, size64, length));

  // The header of exactly the rest is always taken, with or without a known size and length, and
  // never for another first byte, another size or another length.
  if (listed > first) {
    const std::string exact = Canonical(first, listed);
    FUZZ_CHECK(ContentRangeMatches(exact, first, listed, listed - first));
    FUZZ_CHECK(ContentRangeMatches(exact, first, std::nullopt, 0));
    FUZZ_CHECK(ContentRangeMatches("BYTES" + exact.substr(5), first, listed, 0));
    FUZZ_CHECK(!ContentRangeMatches(exact, first + 1, listed, 0));
    FUZZ_CHECK(!ContentRangeMatches(exact, first, listed + 1, 0));
    // (A length one past the rest is 0, no length at all, for a rest of 2^64 - 1 bytes.)
    if (listed - first + 1 != 0) FUZZ_CHECK(!ContentRangeMatches(exact, first, listed, listed - first + 1));
  }
  return 0;
}
