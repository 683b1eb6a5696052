#include "engine/md5_value.h"

#include "data/hex.h"
#include "data/md5.h"

bool Md5Value::ParseHex(std::string_view hex, std::array<std::uint8_t, 16>& bytes) {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = HexDigitValue(hex[2 * i]);
    const int low = HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

Md5Value Md5Value::FromText(std::string_view text) {
  Md5Value digest;
  digest.m_valid = ParseHex(text, digest.m_bytes);
  if (!digest.m_valid) digest.m_bytes = {};
  return digest;
}

bool Md5Value::Matches(std::string_view hex) const {
  std::array<std::uint8_t, 16> bytes;
  return m_valid && ParseHex(hex, bytes) && bytes == m_bytes;
}

std::string Md5Value::Text() const {
  return m_valid ? Md5DigestToHex(m_bytes.data()) : std::string();
}
