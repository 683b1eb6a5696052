/*
 * Linux forms of ScreenName and ScreenMessage. Bytes are decoded as UTF-8 where a valid sequence
 * starts, and each byte that starts none becomes U+FFFD. CleanForScreen then replaces control
 * characters. ScreenMessage gathers each run of characters up to U+00FF back into bytes and
 * decodes the run the same way, while larger characters pass through in place.
 */
#include "common/screen_text.h"

#include <cstdint>

namespace {

// Length of the valid UTF-8 sequence at `text[i]` and its character, or 0 when there is none
// (overlong forms, surrogates and values past U+10FFFF are not valid).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, std::uint32_t& character) {
  // No bounds check here: the caller keeps `i` inside the text, and the length test below runs
  // before any byte past the first is read.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::uint8_t first = byte(0);
  std::size_t length;
  std::uint32_t minimum;
  if (first < 0x80) {
    character = first;
    return 1;
  } else if ((first & 0xE0) == 0xC0) {
    // Example: C3 A9 gives 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9, which is at least 0x80,
    // so the result is é with length 2.
    length = 2, minimum = 0x80, character = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, character = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, character = first & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    character = (character << 6) | (byte(k) & 0x3F);
  }
  // Example: C0 80 decodes to 0, below the minimum of 0x80, so this overlong form is rejected.
  if (character < minimum || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF))
    return 0;
  return length;
}

void AppendName(std::wstring& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t character = 0;
    const std::size_t length = DecodeUtf8(bytes, i, character);
    out += length ? static_cast<wchar_t>(character) : L'\uFFFD';
    // After an invalid byte, decoding resumes at the very next byte, so one bad byte costs one
    // U+FFFD.
    i += length ? length : 1;
  }
}

}  // namespace

std::wstring ScreenName(std::string_view bytes) {
  std::wstring out;
  AppendName(out, bytes);
  return CleanForScreen(out);
}

std::wstring ScreenMessage(std::wstring_view text) {
  std::wstring out;
  std::string bytes;
  for (const wchar_t c : text) {
    // ASCII in program text joins the run too; it decodes to itself, so it comes out unchanged.
    if (static_cast<std::uint32_t>(c) <= 0xFF) {
      bytes += static_cast<char>(c);
      continue;
    }
    // The pending run is decoded before the wide character is added, which keeps the text in
    // order.
    AppendName(out, bytes);
    bytes.clear();
    out += c;
  }
  AppendName(out, bytes);
  return CleanForScreen(out, true);
}
