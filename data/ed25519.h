#pragma once
// Ed25519 (RFC 8032) keys, signatures and their verification, through libgcrypt. Keys and
// signatures are the standard encodings, so other tools (openssl, Python) read ours and we theirs.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;  // R then S

// A private key: the 32-byte seed and the public key derived from it. Its bytes are wiped when
// the object goes.
class Ed25519SecretKey {
 public:
  Ed25519SecretKey() = default;
  ~Ed25519SecretKey();
  Ed25519SecretKey(const Ed25519SecretKey& other) = default;
  Ed25519SecretKey& operator=(const Ed25519SecretKey& other) = default;

  // Nothing when the library cannot derive the public key.
  static std::optional<Ed25519SecretKey> FromSeed(const std::array<std::uint8_t, 32>& seed);
  // A new key from the library's strongest random source.
  static std::optional<Ed25519SecretKey> Generate();

  const std::array<std::uint8_t, 32>& Seed() const { return m_seed; }
  const Ed25519PublicKey& Public() const { return m_public; }

 private:
  std::array<std::uint8_t, 32> m_seed{};
  Ed25519PublicKey m_public{};
};

// Nothing when the library fails.
std::optional<Ed25519Signature> Ed25519Sign(const Ed25519SecretKey& key, std::string_view message);
// True only for a valid signature of exactly `message` by `key`.
bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature);

// Keys as text: base64 of the 32 bytes (44 characters).
std::string PublicKeyToBase64(const Ed25519PublicKey& key);
// Nothing when the text is not canonical base64 of exactly 32 bytes.
std::optional<Ed25519PublicKey> PublicKeyFromBase64(std::string_view text);
