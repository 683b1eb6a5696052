// The 8-bit/wide conversions of the Linux build: every byte string survives the trip through wide
// text unchanged, and wide text becomes one byte per character, '?' for what has no 8-bit form.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/text.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string narrow(reinterpret_cast<const char*>(data), size);
  const std::wstring wide = ToWide(narrow);
  FUZZ_CHECK(wide.size() == narrow.size());
  for (std::size_t i = 0; i < size; ++i) FUZZ_CHECK(static_cast<unsigned long>(wide[i]) == data[i]);
  FUZZ_CHECK(ToNarrow(wide) == narrow);

  std::wstring other(size / sizeof(wchar_t), L'\0');
  std::memcpy(other.data(), data, other.size() * sizeof(wchar_t));
  const std::string back = ToNarrow(other);
  FUZZ_CHECK(back.size() == other.size());
  for (std::size_t i = 0; i < other.size(); ++i) {
    const auto code = static_cast<std::uint32_t>(other[i]);
    FUZZ_CHECK(static_cast<unsigned char>(back[i]) == (code <= 0xFF ? code : '?'));
  }
  return 0;
}
