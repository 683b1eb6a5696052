/*
 * Converts MD5 text to the 16 bytes Md5Value keeps, and back. Text that fails to parse leaves the
 * value invalid with zeroed bytes.
 */
#include "engine/md5_value.h"

#include "data/hex.h"
#include "data/md5.h"

bool Md5Value::ParseHex(std::string_view hex, std::array<std::uint8_t, 16>& bytes) {
  return ParseHexBytes(hex, bytes.data(), bytes.size());
}

Md5Value Md5Value::FromText(std::string_view text) {
  Md5Value digest;
  digest.m_valid = ParseHex(text, digest.m_bytes);
  if (!digest.m_valid) digest.m_bytes = {};
  return digest;
}

bool Md5Value::Matches(std::string_view hex) const {
  std::array<std::uint8_t, 16> bytes;
  // An invalid digest matches no text at all.
  return m_valid && ParseHex(hex, bytes) && bytes == m_bytes;
}

std::string Md5Value::Text() const {
  return m_valid ? Md5DigestToHex(m_bytes.data()) : std::string();
}
