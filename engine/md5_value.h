#pragma once
// An MD5 held in 16 bytes rather than as text: a listing or a digest record of 100,000 files
// keeps one per file. A listed text that is not 32 hexadecimal digits matches no digest.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class Md5Value {
 public:
  Md5Value() = default;
  // The digest that `text` gives, in either letter case.
  static Md5Value FromText(std::string_view text);
  // The 16 bytes of `hex`, or nothing when it is not 32 hexadecimal digits.
  static bool ParseHex(std::string_view hex, std::array<std::uint8_t, 16>& bytes);

  // True when `hex` (either letter case) is this digest; never for one that was no MD5.
  bool Matches(std::string_view hex) const;
  bool Valid() const { return m_valid; }
  // Lower-case hexadecimal; empty for a listed text that was no MD5.
  std::string Text() const;

  bool operator==(const Md5Value&) const = default;

 private:
  std::array<std::uint8_t, 16> m_bytes{};
  bool m_valid = false;
};
