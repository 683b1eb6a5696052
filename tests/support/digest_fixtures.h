#pragma once
// Digests and keys that tests compute for the bytes they publish. Header only: the tests that use
// it link the crypto library already.
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "data/ed25519.h"
#include "data/md5_digest.h"

namespace testsupport {

// The MD5 of `bytes` in lower-case hex, as a listing gives it.
inline std::string Md5Of(const std::string& bytes) {
  Md5Context context;
  context.Init();
  context.Update(bytes.data(), bytes.size());
  context.Final();
  return Md5DigestToHex(context.digest);
}

// A signing key made from a seed of 32 bytes of `first`: the same key every time it is asked for.
inline const Ed25519SecretKey& KeyFromSeed(std::uint8_t first) {
  static std::map<std::uint8_t, Ed25519SecretKey> keys;
  auto found = keys.find(first);
  if (found == keys.end()) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(first);
    found = keys.emplace(first, *Ed25519SecretKey::FromSeed(seed)).first;
  }
  return found->second;
}

}  // namespace testsupport
