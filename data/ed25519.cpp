/*
 * Ed25519 keys and signatures through libgcrypt s-expressions. Each operation first checks
 * InitCrypto, then builds the key, data or signature expression from fixed-size arrays, runs the
 * library call, and copies fixed-length fields back out. Every library object is held by a
 * unique_ptr with a releasing deleter, so each early return frees what was built. A secret key
 * keeps its seed and the public key derived in FromSeed, and Ed25519Sign passes both back to the
 * library.
 */
#include "data/ed25519.h"

#include <gcrypt.h>

#include <cstring>
#include <memory>

#include "data/base64.h"
#include "data/crypto_init.h"

namespace {

// These deleters let every failure path below simply return.
struct SexpRelease {
  void operator()(gcry_sexp* sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpRelease>;

struct ContextRelease {
  void operator()(gcry_context* context) const { gcry_ctx_release(context); }
};
using Context = std::unique_ptr<gcry_context, ContextRelease>;

struct MpiRelease {
  void operator()(gcry_mpi* mpi) const { gcry_mpi_release(mpi); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiRelease>;

// Overwrites `size` bytes in a way the compiler may not drop as a dead store.
void Wipe(void* data, std::size_t size) {
  // Writes through volatile are observable, so the zeroing stays even though the object dies right
  // after.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// The value of the token `name` in `sexp`, when it has exactly `size` bytes.
bool TokenBytes(gcry_sexp_t sexp, const char* name, std::uint8_t* out, std::size_t size) {
  const Sexp token(gcry_sexp_find_token(sexp, name, 0));
  if (!token) return false;
  std::size_t length = 0;
  // Element 1 is the value that follows the token's name.
  const char* data = gcry_sexp_nth_data(token.get(), 1, &length);
  // A value of any other length fails rather than being padded or cut.
  if (data == nullptr || length != size) return false;
  std::memcpy(out, data, size);
  return true;
}

}  // namespace

Ed25519SecretKey::~Ed25519SecretKey() { Wipe(m_seed.data(), m_seed.size()); }

std::optional<Ed25519SecretKey> Ed25519SecretKey::FromSeed(const std::array<std::uint8_t, 32>& seed) {
  if (!InitCrypto()) return std::nullopt;
  gcry_sexp_t built = nullptr;
  // Each %b takes an int length followed by a pointer.
  if (gcry_sexp_build(&built, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(seed.size()), seed.data()) != 0) {
    return std::nullopt;
  }
  const Sexp secret(built);
  gcry_ctx_t made = nullptr;
  if (gcry_mpi_ec_new(&made, secret.get(), nullptr) != 0) return std::nullopt;
  const Context context(made);
  // The public key in its RFC 8032 encoding, computed from d.
  const Mpi point(gcry_mpi_ec_get_mpi("q@eddsa", context.get(), 1));
  if (!point) return std::nullopt;
  unsigned int bits = 0;
  const void* encoded = gcry_mpi_get_opaque(point.get(), &bits);
  Ed25519SecretKey key;
  // The encoded point must be exactly 256 bits, one per bit of m_public.
  if (encoded == nullptr || bits != key.m_public.size() * 8) return std::nullopt;
  std::memcpy(key.m_public.data(), encoded, key.m_public.size());
  // The seed is stored only after the public key has been derived.
  key.m_seed = seed;
  return key;
}

std::optional<Ed25519SecretKey> Ed25519SecretKey::Generate() {
  if (!InitCrypto()) return std::nullopt;
  std::array<std::uint8_t, 32> seed{};
  gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
  std::optional<Ed25519SecretKey> key = FromSeed(seed);
  // The local copy is wiped; the returned key still holds its own copy of the seed.
  Wipe(seed.data(), seed.size());
  return key;
}

std::optional<Ed25519Signature> Ed25519Sign(const Ed25519SecretKey& key, std::string_view message) {
  if (!InitCrypto()) return std::nullopt;
  gcry_sexp_t built = nullptr;
  if (gcry_sexp_build(&built, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                      static_cast<int>(key.Public().size()), key.Public().data(),
                      static_cast<int>(key.Seed().size()), key.Seed().data()) != 0) {
    return std::nullopt;
  }
  const Sexp secret(built);
  // built is only an out-parameter: secret already owns the earlier expression, so reusing it is
  // safe.
  if (gcry_sexp_build(&built, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return std::nullopt;
  }
  const Sexp data(built);
  if (gcry_pk_sign(&built, data.get(), secret.get()) != 0) return std::nullopt;
  const Sexp result(built);
  Ed25519Signature signature{};
  // The signature is r in bytes 0 to 31, then s in bytes 32 to 63.
  if (!TokenBytes(result.get(), "r", signature.data(), 32) ||
      !TokenBytes(result.get(), "s", signature.data() + 32, 32)) {
    return std::nullopt;
  }
  return signature;
}

bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature) {
  if (!InitCrypto()) return false;
  gcry_sexp_t built = nullptr;
  if (gcry_sexp_build(&built, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0) {
    return false;
  }
  const Sexp publicKey(built);
  // The 64 bytes split back into r and s, as Ed25519Sign joined them.
  if (gcry_sexp_build(&built, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0) {
    return false;
  }
  const Sexp signatureValue(built);
  if (gcry_sexp_build(&built, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  const Sexp data(built);
  // Any error, including a malformed key or signature, counts as not verified.
  return gcry_pk_verify(signatureValue.get(), data.get(), publicKey.get()) == 0;
}

std::string PublicKeyToBase64(const Ed25519PublicKey& key) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::optional<Ed25519PublicKey> PublicKeyFromBase64(std::string_view text) {
  const std::optional<std::string> bytes = Base64Decode(text);
  Ed25519PublicKey key{};
  // Only a 44-character text decodes to 32 bytes; every other size is refused.
  if (!bytes || bytes->size() != key.size()) return std::nullopt;
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}
