#pragma once
// Conversions between the programs' 8-bit text (names from listings and Settings.dat, the run log)
// and their wide text (file names as the system takes them).
// Windows: UTF-8 and UTF-16; a byte that is not valid UTF-8 becomes U+FFFD. Linux: each byte is
// the character of the same code (U+0000..U+00FF) and back, so every name reaches the file system
// byte for byte.
#include <string>
#include <string_view>

std::wstring ToWide(std::string_view narrow);
std::string ToNarrow(std::wstring_view wide);
