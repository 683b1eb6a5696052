// SHA-256, base64 and Ed25519 as we use them from libgcrypt, against published test vectors; the
// Windows builds run this under Wine, so it also shows the static libraries work there.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "data/base64.h"
#include "data/crypto_init.h"
#include "data/ed25519.h"
#include "data/sha256.h"

namespace {

// Turns each pair of hex digits into one byte, so "af82" gives 0xaf then 0x82. An odd trailing
// digit is dropped, an empty string gives no bytes, and std::stoi throws on a pair that is not
// hex.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// Writes each byte as two lower-case digits, high nibble first, so 0x0f becomes "0f". Lower case
// is needed because the expected strings it is compared with are lower case.
template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

// Bytes beyond N are dropped and missing ones stay zero. A hex string of the wrong length
// therefore gives a different key or signature here instead of failing.
template <std::size_t N>
std::array<std::uint8_t, N> Array(std::string_view hex) {
  const std::string bytes = FromHex(hex);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

// Eight threads call InitCrypto at the same time, and every one of them must report success.
TEST(Crypto, InitialisesOnceFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<char> results(8, 0);
  for (std::size_t i = 0; i < results.size(); ++i) threads.emplace_back([&results, i] { results[i] = InitCrypto(); });
  for (auto& thread : threads) thread.join();
  for (const char result : results) EXPECT_TRUE(result);
}

// A computation that returns nothing stops the test at the ASSERT, before the digest is compared.
TEST(Sha256, PublishedVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [message, digest] : cases) {
    const auto computed = Sha256::Of(message);
    ASSERT_TRUE(computed);
    EXPECT_EQ(Sha256ToHex(*computed), digest) << message;
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheWholeDigest) {
  // One million 'a': the published long vector, fed in uneven pieces.
  const std::string million(1000000, 'a');
  Sha256 hash;
  ASSERT_TRUE(hash.Ok());
  std::size_t position = 0;
  // Piece sizes run 1, 4, 13, 40, 121 and so on, because each is three times the last modulo
  // 65521, plus one. They grow, then wrap below 65522, so piece edges fall anywhere within 64-byte
  // blocks. The std::min clips the last piece to what is left.
  for (std::size_t piece = 1; position < million.size(); piece = piece * 3 % 65521 + 1) {
    const std::size_t size = std::min(piece, million.size() - position);
    hash.Update(million.data() + position, size);
    position += size;
  }
  const auto digest = hash.Finish();
  ASSERT_TRUE(digest);
  EXPECT_EQ(Sha256ToHex(*digest), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // A second Finish on the same context must return nothing.
  EXPECT_FALSE(hash.Finish()) << "a spent context gives nothing";
}

// Both lower- and upper-case text parse to the same digest. The bad list has one digit too few,
// one too many, a non-hex first digit, an empty string and a leading space.
TEST(Sha256, HexText) {
  const auto digest = Sha256::Of("abc");
  ASSERT_TRUE(digest);
  const std::string hex = Sha256ToHex(*digest);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Sha256FromHex(hex), digest);
  EXPECT_EQ(Sha256FromHex(upper), digest);
  for (const std::string& bad : {hex.substr(1), hex + "0", "g" + hex.substr(1), std::string(), " " + hex.substr(1)}) {
    EXPECT_FALSE(Sha256FromHex(bad)) << bad;
  }
}

// Each pair is checked in both directions, and then every byte value from 0 to 255 must survive an
// encode and decode round trip.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), std::string(bytes));
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

// Refused inputs include missing or excess padding, padding before the end, white space, a
// newline, the URL alphabet and non-ASCII bytes. "Zh==" and "Zm9=" differ from the valid "Zg=="
// and "Zm8=" only in bits the padding leaves unused.
TEST(Base64, OnlyTheCanonicalFormIsTaken) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm9v====", "Z===",
                          "Zm-v", "Zm_v", "=Zm9", "Zg==Zm9v", "\xc3\xa9xyz"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

// All four fields are hex text, which FromHex and Array turn into bytes.
struct Rfc8032Case {
  const char* secret;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// The messages are 0, 1 and 2 bytes long.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Ed25519 signing is deterministic, so the signature made from the seed must equal the vector byte
// for byte, as well as verify.
TEST(Ed25519, Rfc8032Vectors) {
  for (const Rfc8032Case& vector : kRfc8032) {
    const auto key = Ed25519SecretKey::FromSeed(Array<32>(vector.secret));
    ASSERT_TRUE(key) << vector.secret;
    EXPECT_EQ(Hex(key->Public()), vector.publicKey);
    const std::string message = FromHex(vector.message);
    const auto signature = Ed25519Sign(*key, message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(Hex(*signature), vector.signature);
    EXPECT_TRUE(Ed25519Verify(Array<32>(vector.publicKey), message, Array<64>(vector.signature)));
  }
}

// Uses the two-byte vector, so the message has 16 bits, the signature 512 and the key 256.
TEST(Ed25519, RefusesWhatWasNotSigned) {
  const Rfc8032Case& vector = kRfc8032[2];
  const auto publicKey = Array<32>(vector.publicKey);
  const std::string message = FromHex(vector.message);
  const auto signature = Array<64>(vector.signature);
  // Every single-bit change of the message, of the signature and of the key.
  for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
    std::string changed = message;
    // bit / 8 picks the byte and bit % 8 picks the bit within it: bit 11 flips 0x08 in byte 1.
    changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << bit % 8));
    EXPECT_FALSE(Ed25519Verify(publicKey, changed, signature)) << "message bit " << bit;
  }
  for (std::size_t bit = 0; bit < signature.size() * 8; ++bit) {
    auto changed = signature;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1 << bit % 8);
    EXPECT_FALSE(Ed25519Verify(publicKey, message, changed)) << "signature bit " << bit;
  }
  for (std::size_t bit = 0; bit < publicKey.size() * 8; ++bit) {
    auto changed = publicKey;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1 << bit % 8);
    EXPECT_FALSE(Ed25519Verify(changed, message, signature)) << "key bit " << bit;
  }
  // An extra zero byte at the end is a different message, and also a different length.
  EXPECT_FALSE(Ed25519Verify(publicKey, message + '\0', signature));
  // A valid key that belongs to another signer must fail too.
  EXPECT_FALSE(Ed25519Verify(Array<32>(kRfc8032[0].publicKey), message, signature));
}

// Two generated seeds must differ, FromSeed on a seed must give back the same public key, and the
// other key must not verify the signature.
TEST(Ed25519, GeneratedKeysDifferAndSign) {
  const auto first = Ed25519SecretKey::Generate();
  const auto second = Ed25519SecretKey::Generate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->Seed(), second->Seed());
  EXPECT_NE(first->Public(), second->Public());
  const auto again = Ed25519SecretKey::FromSeed(first->Seed());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Public(), first->Public());
  const std::string message(1000, 'x');
  const auto signature = Ed25519Sign(*first, message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(Ed25519Verify(first->Public(), message, *signature));
  EXPECT_FALSE(Ed25519Verify(second->Public(), message, *signature));
}

// The 32-byte key encodes to 44 characters ending in a single '='. Each bad text must be refused.
TEST(Ed25519, KeyText) {
  const auto key = Array<32>(kRfc8032[0].publicKey);
  const std::string text = PublicKeyToBase64(key);
  EXPECT_EQ(text, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(PublicKeyFromBase64(text), key);
  const std::string bad[] = {
      "",                                              // nothing
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR==",  // 31 bytes
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA",  // 33 bytes
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",   // padding missing
      "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=",  // URL alphabet
      " 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", // white space
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",  // hex, not base64
  };
  for (const std::string& text : bad) EXPECT_FALSE(PublicKeyFromBase64(text)) << text;
}

}  // namespace
