#pragma once
// UTF-8 as the listing forms our clients ask for carry names, and as a Settings.dat value may be
// written: valid means well-formed, without overlong forms, surrogates or values past U+10FFFF.
// Header only, so that the protocol library and the GTK module can use it without our libraries.
#include <cstddef>
#include <cstdint>
#include <string_view>

// Bytes of the valid UTF-8 sequence at `text[at]`, or 0 when none starts there.
constexpr std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[at + k]); };
  const std::uint8_t first = byte(0);
  if (first < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  std::uint32_t character = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, character = first & 0x1Fu;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, character = first & 0x0Fu;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, character = first & 0x07u;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    character = (character << 6) | (byte(k) & 0x3Fu);
  }
  if (character < minimum || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF)) return 0;
  return length;
}

constexpr bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

constexpr bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<std::uint8_t>(c) >= 0x80) return false;
  }
  return true;
}
