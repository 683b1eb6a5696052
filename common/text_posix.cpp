#include "common/text.h"

// The system's 8-bit text is the bytes themselves: byte b is the character U+00bb and back, so a
// name read from a listing or from Settings.dat reaches the file system unchanged.

std::wstring ToWide(std::string_view narrow) {
  std::wstring wide;
  wide.reserve(narrow.size());
  for (const char c : narrow) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

std::string ToNarrow(std::wstring_view wide) {
  std::string narrow;
  narrow.reserve(wide.size());
  // A character beyond one byte has no 8-bit form; '?' is what the Windows conversion gives too.
  for (const wchar_t c : wide)
    narrow.push_back(static_cast<unsigned long>(c) <= 0xFF ? static_cast<char>(c) : '?');
  return narrow;
}
