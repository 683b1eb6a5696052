#pragma once
// MD5 (RFC 1321) of bytes that arrive in pieces, and its digest text.
#include <cstddef>
#include <cstdint>
#include <string>

struct Md5Context {
  std::uint32_t state[4];
  std::uint32_t count[2];  // bits absorbed, modulo 2^64, low word first
  std::uint8_t buffer[64];
  std::uint8_t digest[16];

  void Init();
  void Update(const void* data, std::size_t length);
  void Final();
  void Transform(const std::uint8_t block[64]);
};

// 32 lower-case hexadecimal digits.
std::string Md5DigestToHex(const std::uint8_t digest[16]);
