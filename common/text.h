#pragma once
// Conversions between the system's 8-bit text and the programs' wide text.
// Windows: the ANSI code page (precomposed). Linux: each byte is the character of the same
// code (U+0000..U+00FF) and back, so every name reaches the file system byte for byte.
#include <string>
#include <string_view>

std::wstring ToWide(std::string_view narrow);
std::string ToNarrow(std::wstring_view wide);
