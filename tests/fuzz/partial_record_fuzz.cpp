// The record of a kept partial download: a record is read only in the one form we write (so what
// is read is written back byte for byte), and every record we can write reads back the same.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "engine/md5_value.h"
#include "engine/partial_record.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (const std::optional<PartialRecord> record = DecodePartialRecord(bytes)) {
    FUZZ_CHECK(!record->name.empty() && !HasLineBreak(record->name) && !HasLineBreak(record->validator));
    FUZZ_CHECK(Md5Value::FromText(record->md5).Valid());
    const std::optional<std::string> written = EncodePartialRecord(*record);
    FUZZ_CHECK(written && *written == bytes);
  }

  // A record made of the input: the name up to the first NUL, the validator after it, and a
  // count and a digest from the input's first bytes.
  PartialRecord made;
  const std::size_t nul = bytes.find('\0');
  made.name = bytes.substr(0, nul);
  made.validator = nul == std::string::npos ? std::string() : bytes.substr(nul + 1);
  std::memcpy(&made.bytes, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
  static constexpr char kHex[] = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < 32; ++i) made.md5 += kHex[i < size ? data[i] % 22 : 0];
  const std::optional<std::string> encoded = EncodePartialRecord(made);
  FUZZ_CHECK(encoded.has_value() == (!made.name.empty() && !HasLineBreak(made.name) && !HasLineBreak(made.validator)));
  if (encoded) FUZZ_CHECK(DecodePartialRecord(*encoded) == made);
  return 0;
}
