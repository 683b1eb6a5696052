#pragma once
// The signature block of a signed listing, defined once for the client that checks it and the
// server that writes it (docs/signed-listing.md):
//
//   signature:<base64 of the Ed25519 signature of the six lines below, terminators included>
//   game:<game name>
//   platform:<platform value>
//   release:<unsigned 64-bit decimal, only ever grows>
//   expires:<UTC seconds since 1970>
//   key:<key id: the first 8 bytes of the SHA-256 of the public key, in hex>
//   sha256:<SHA-256 of the rest of the body, every byte after this line, in hex>
//
// The block opens the body and every one of its lines ends with LF. No line starts with dir:,
// so a classic reader ignores the block as text before the first directory header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/ed25519.h"
#include "data/sha256.h"

inline constexpr std::size_t kSignatureBlockLines = 7;

// What a publisher vouches for, besides the body.
struct SignedRelease {
  std::string game;
  std::string platform;
  std::uint64_t release = 0;
  std::uint64_t expires = 0;  // UTC seconds since 1970
};

struct SignatureBlock {
  SignedRelease signedRelease;
  std::string keyId;
  Sha256Digest restDigest{};
};

// What the player's side accepts.
struct SignaturePolicy {
  std::vector<Ed25519PublicKey> keys;  // any one of them may have signed
  std::string game;
  std::string platform;
  std::int64_t now = 0;               // UTC seconds since 1970
  std::uint64_t minimumRelease = 0;   // the highest release this game folder has accepted
};

enum class SignatureError {
  None,
  NotSigned,     // the body does not open with a signature line
  Malformed,     // a block line missing, out of order, too long, or with a value that breaks its form
  UnknownKey,    // signed with a key id none of our keys has
  BadSignature,  // the signature does not match the block lines and the key
  WrongGame,
  WrongPlatform,
  Expired,
  OldRelease,    // below the highest release accepted before
  RestMismatch,  // the rest of the body is not what the block's digest says
};

// Short English text for logs and messages to the publisher.
const char* Describe(SignatureError error);

// 16 lower-case hex digits naming `key` in a block; empty when the library fails.
std::string KeyId(const Ed25519PublicKey& key);

// Parses and verifies a block: `block` is exactly its seven lines, each with its LF. Everything
// but the rest's digest is checked here; `parsed` receives the block when the result is None.
SignatureError VerifySignatureBlock(std::string_view block, const SignaturePolicy& policy,
                                    SignatureBlock* parsed = nullptr);

// The block for a body whose rest hashes to `restDigest`, signed with `key`. Nothing when a field
// cannot travel in a block line (empty, too long, a line end or NUL in it, a game name over
// kMaxGameName), or the library fails; `error` then says which.
std::optional<std::string> WriteSignatureBlock(const SignedRelease& release, const Sha256Digest& restDigest,
                                               const Ed25519SecretKey& key, std::string* error = nullptr);

// The signed listing: the block for `rest` (an extended listing body), then `rest`. Nothing, with
// the cause in `error`, when the block cannot be written.
std::optional<std::string> WriteSignedListing(const SignedRelease& release, std::string_view rest,
                                              const Ed25519SecretKey& key, std::string* error = nullptr);

// Checks a signed listing while it streams in. Every byte of the body goes through Feed; what Feed
// returns is the rest after the block, for the listing reader. No line of the listing may be acted
// on before Finish returns None: only then is the rest known to be what the publisher signed.
class SignedListingCheck {
 public:
  explicit SignedListingCheck(SignaturePolicy policy);

  // The part of `bytes` that follows the block (empty while the block is still being read, and
  // once the check has failed).
  std::string_view Feed(std::string_view bytes);
  // The body has ended.
  SignatureError Finish();

  // The first failure so far.
  SignatureError Error() const { return m_error; }
  // The verified block; meaningful once the block has been read without failure.
  const SignatureBlock& Block() const { return m_parsed; }

 private:
  SignaturePolicy m_policy;
  std::string m_block;          // the block's bytes read so far
  std::size_t m_lineStart = 0;  // where the block line being read starts in m_block
  std::size_t m_lines = 0;      // complete block lines
  bool m_blockDone = false;
  bool m_finished = false;
  SignatureError m_error = SignatureError::None;
  SignatureBlock m_parsed;
  Sha256 m_rest;
};
