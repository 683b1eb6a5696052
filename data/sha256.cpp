/*
 * SHA-256 through a libgcrypt digest handle owned by a unique_ptr. The constructor leaves the
 * handle null when the library cannot start or open one; Update and both Finish forms then do
 * nothing or give nothing. Finish reads the digest and closes the handle, whereas FinishAndReset
 * reads it and resets the handle for another message.
 */
#include "data/sha256.h"

#include <gcrypt.h>

#include <cstring>

#include "data/crypto_init.h"
#include "data/hex.h"

// Defined here so the header needs only a forward declaration, not gcrypt.h.
void Sha256::Close::operator()(gcry_md_handle* handle) const { gcry_md_close(handle); }

Sha256::Sha256() {
  if (!InitCrypto()) return;
  gcry_md_hd_t handle = nullptr;
  if (gcry_md_open(&handle, GCRY_MD_SHA256, 0) != 0) return;
  m_handle.reset(handle);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t size) {
  // Zero-size updates never reach the library.
  if (m_handle && size > 0) gcry_md_write(m_handle.get(), data, size);
}

std::optional<Sha256Digest> Sha256::Finish() {
  if (!m_handle) return std::nullopt;
  // The digest lives inside the handle, so it is copied before the handle is reset or closed.
  const unsigned char* bytes = gcry_md_read(m_handle.get(), GCRY_MD_SHA256);
  std::optional<Sha256Digest> digest;
  if (bytes != nullptr) {
    digest.emplace();
    std::memcpy(digest->data(), bytes, digest->size());
  }
  // The handle is closed here, so Ok is false afterwards and a second Finish gives nothing.
  m_handle.reset();
  return digest;
}

std::optional<Sha256Digest> Sha256::FinishAndReset() {
  if (!m_handle) return std::nullopt;
  const unsigned char* bytes = gcry_md_read(m_handle.get(), GCRY_MD_SHA256);
  if (bytes == nullptr) return std::nullopt;
  Sha256Digest digest;
  std::memcpy(digest.data(), bytes, digest.size());
  gcry_md_reset(m_handle.get());
  return digest;
}

std::optional<Sha256Digest> Sha256::Of(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.Finish();
}

std::string Sha256ToHex(const Sha256Digest& digest) { return HexText(digest.data(), digest.size()); }

// ParseHexBytes requires exactly 64 digits.
std::optional<Sha256Digest> Sha256FromHex(std::string_view text) {
  Sha256Digest digest{};
  if (!ParseHexBytes(text, digest.data(), digest.size())) return std::nullopt;
  return digest;
}
