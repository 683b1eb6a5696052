/*
 * Parses, verifies and writes the seven-line signature block that opens a signed listing, and
 * checks a streamed body against it. VerifySignatureBlock splits the block into LF-ended lines and
 * takes each value after its fixed prefix. It finds the signer among the policy's keys by key id
 * and verifies the six lines after the signature line, then checks game, platform, expiry and
 * release. WriteSignatureBlock builds the same six lines in the same order, signs them and puts
 * the base64 signature line in front. SignedListingCheck buffers bytes until the seventh LF,
 * verifies the block once, then hashes and passes on every later byte; Finish compares that hash
 * with the block's sha256 value.
 */
#include "protocol/signed_listing.h"

#include <array>
#include <cstring>

#include "data/base64.h"
#include "protocol/extended_listing.h"
#include "protocol/protocol_limits.h"

namespace {

// The first block line; Feed also matches it byte by byte to refuse an unsigned body early.
constexpr std::string_view kSignaturePrefix = "signature:";
// The signed lines, in their order.
constexpr std::array<std::string_view, kSignatureBlockLines - 1> kFieldPrefixes = {
    "game:", "platform:", "release:", "expires:", "key:", "sha256:"};
// 8 bytes give the 16 hex digits of a key line.
constexpr std::size_t kKeyIdBytes = 8;

bool CanTravel(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Empty text passes; callers check the length first.
bool IsLowerHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits the block into its lines (without their LF); false when it is not seven LF-ended lines
// within the line limit and free of CR and NUL.
bool SplitLines(std::string_view block, std::array<std::string_view, kSignatureBlockLines>& lines) {
  // Each of the seven lines must end with LF, and start == block.size() refuses any byte after the
  // seventh LF.
  std::size_t start = 0;
  for (std::string_view& line : lines) {
    const std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) return false;
    line = block.substr(start, end - start);
    // kMaxLine bounds the line without its LF.
    if (line.size() > kMaxLine || !CanTravel(line)) return false;
    start = end + 1;
  }
  return start == block.size();
}

bool TakeValue(std::string_view line, std::string_view prefix, std::string_view& value) {
  // substr clamps, so a line shorter than the prefix simply fails to match; the value after the
  // prefix may be empty.
  if (line.substr(0, prefix.size()) != prefix) return false;
  value = line.substr(prefix.size());
  return true;
}

}  // namespace

const char* Describe(SignatureError error) {
  switch (error) {
    case SignatureError::None: return "verified";
    case SignatureError::NotSigned: return "the listing is not signed";
    case SignatureError::Malformed: return "the signature block is malformed";
    case SignatureError::UnknownKey: return "signed with an unknown key";
    case SignatureError::BadSignature: return "the signature does not match";
    case SignatureError::WrongGame: return "signed for another game";
    case SignatureError::WrongPlatform: return "signed for another platform";
    case SignatureError::Expired: return "the signature has expired";
    case SignatureError::OldRelease: return "an older release than one accepted before";
    case SignatureError::RestMismatch: return "the listing differs from what was signed";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::string KeyId(const Ed25519PublicKey& key) {
  const std::optional<Sha256Digest> digest =
      Sha256::Of(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // An empty id never equals a parsed key line, which must hold 16 digits, so such a key signs
  // nothing.
  if (!digest) return {};
  return Sha256ToHex(*digest).substr(0, kKeyIdBytes * 2);
}

SignatureError VerifySignatureBlock(std::string_view block, const SignaturePolicy& policy,
                                    SignatureBlock* parsed) {
  // Tested before splitting so that a body without the prefix reports NotSigned rather than
  // Malformed.
  if (block.substr(0, kSignaturePrefix.size()) != kSignaturePrefix) return SignatureError::NotSigned;
  std::array<std::string_view, kSignatureBlockLines> lines;
  if (!SplitLines(block, lines)) return SignatureError::Malformed;

  std::array<std::string_view, kSignatureBlockLines> values;
  if (!TakeValue(lines[0], kSignaturePrefix, values[0])) return SignatureError::Malformed;
  for (std::size_t i = 0; i < kFieldPrefixes.size(); ++i) {
    if (!TakeValue(lines[i + 1], kFieldPrefixes[i], values[i + 1])) return SignatureError::Malformed;
  }
  const std::optional<std::string> signatureBytes = Base64Decode(values[0]);
  Ed25519Signature signature{};
  // The decoded bytes must be exactly one Ed25519 signature long.
  if (!signatureBytes || signatureBytes->size() != signature.size()) return SignatureError::Malformed;
  std::memcpy(signature.data(), signatureBytes->data(), signature.size());

  SignatureBlock found{};
  found.signedRelease.game = std::string(values[1]);
  found.signedRelease.platform = std::string(values[2]);
  const std::optional<std::uint64_t> release = ParseDecimalU64(values[3]);
  const std::optional<std::uint64_t> expires = ParseDecimalU64(values[4]);
  const std::optional<Sha256Digest> restDigest = Sha256FromHex(values[6]);
  // The key line must be exactly 16 lower-case hex digits, as KeyId writes them; "ABCD..." in
  // upper case is Malformed.
  if (found.signedRelease.game.empty() || found.signedRelease.game.size() > kMaxGameName ||
      found.signedRelease.platform.empty() || !release || !expires ||
      values[5].size() != kKeyIdBytes * 2 || !IsLowerHex(values[5]) || !restDigest) {
    return SignatureError::Malformed;
  }
  found.signedRelease.release = *release;
  found.signedRelease.expires = *expires;
  found.keyId = std::string(values[5]);
  found.restDigest = *restDigest;

  const Ed25519PublicKey* signer = nullptr;
  // The first key whose id matches is tried; a second key with the same id is never tried.
  for (const Ed25519PublicKey& key : policy.keys) {
    if (KeyId(key) == found.keyId) {
      signer = &key;
      break;
    }
  }
  if (signer == nullptr) return SignatureError::UnknownKey;
  // The signed message: the six lines after the signature line, each with its LF.
  const std::string_view message = block.substr(lines[0].size() + 1);
  if (!Ed25519Verify(*signer, message, signature)) return SignatureError::BadSignature;

  // These checks read only signed values; a block with a bad signature reports BadSignature
  // whatever its game says.
  if (found.signedRelease.game != policy.game) return SignatureError::WrongGame;
  if (found.signedRelease.platform != policy.platform) return SignatureError::WrongPlatform;
  // Expiry is exclusive and a negative clock counts as expired: with expires:1000, now 999 passes
  // and now 1000 fails.
  if (policy.now < 0 || static_cast<std::uint64_t>(policy.now) >= found.signedRelease.expires) {
    return SignatureError::Expired;
  }
  // A release equal to the minimum is accepted.
  if (found.signedRelease.release < policy.minimumRelease) return SignatureError::OldRelease;
  // `parsed` is written only when every check passes.
  if (parsed != nullptr) *parsed = std::move(found);
  return SignatureError::None;
}

std::optional<std::string> WriteSignatureBlock(const SignedRelease& release, const Sha256Digest& restDigest,
                                               const Ed25519SecretKey& key, std::string* error) {
  const auto fail = [error](const std::string& why) -> std::optional<std::string> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  // The same game limits the verifier applies, plus no LF, CR or NUL, which would split or end a
  // line.
  if (release.game.empty() || release.game.size() > kMaxGameName || !CanTravel(release.game)) {
    return fail("the game name cannot be signed (empty, over " + std::to_string(kMaxGameName) +
                " bytes, or with a line end or NUL)");
  }
  // The line is "platform:" plus the value; it must fit kMaxLine or SplitLines would refuse the
  // block.
  if (release.platform.empty() || !CanTravel(release.platform) ||
      kFieldPrefixes[1].size() + release.platform.size() > kMaxLine) {
    return fail("the platform value cannot be signed (empty, too long, or with a line end or NUL)");
  }
  const std::string keyId = KeyId(key.Public());
  if (keyId.empty()) return fail("cannot compute the key id");

  const std::string values[kFieldPrefixes.size()] = {
      release.game, release.platform, std::to_string(release.release), std::to_string(release.expires),
      keyId, Sha256ToHex(restDigest)};
  std::string message;
  for (std::size_t i = 0; i < kFieldPrefixes.size(); ++i) {
    // Each line is prefix, value and LF, in the verifier's order.
    message.append(kFieldPrefixes[i]).append(values[i]).push_back('\n');
  }
  const std::optional<Ed25519Signature> signature = Ed25519Sign(key, message);
  if (!signature) return fail("signing failed");
  std::string block(kSignaturePrefix);
  block.append(Base64Encode(std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size())));
  block.push_back('\n');
  block.append(message);
  return block;
}

std::optional<std::string> WriteSignedListing(const SignedRelease& release, std::string_view rest,
                                              const Ed25519SecretKey& key, std::string* error) {
  // The digest covers exactly the bytes appended after the block, which Finish recomputes from the
  // stream.
  const std::optional<Sha256Digest> restDigest = Sha256::Of(rest);
  if (!restDigest) {
    if (error != nullptr) *error = "the crypto library failed";
    return std::nullopt;
  }
  std::optional<std::string> body = WriteSignatureBlock(release, *restDigest, key, error);
  if (body) body->append(rest);
  return body;
}

SignedListingCheck::SignedListingCheck(SignaturePolicy policy) : m_policy(std::move(policy)) {
  // Room for seven lines at their longest, so the buffer needs no growth while the block is read.
  m_block.reserve(kSignatureBlockLines * (kMaxLine + 1));
}

std::string_view SignedListingCheck::Feed(std::string_view bytes) {
  // After a failure or Finish, nothing more is hashed or handed on.
  if (m_error != SignatureError::None || m_finished) return {};
  if (m_blockDone) {
    m_rest.Update(bytes);
    return bytes;
  }
  std::size_t used = 0;
  // One byte at a time, stopping right after the seventh LF so the rest of this chunk is left for
  // the hash.
  while (used < bytes.size() && !m_blockDone) {
    const char c = bytes[used++];
    m_block.push_back(c);
    // While the first line is no longer than the prefix, each byte must match it: a classic
    // listing starting with "dir:" fails on its first byte, 'd' against 's'.
    if (m_lines == 0 && m_block.size() <= kSignaturePrefix.size() &&
        m_block.back() != kSignaturePrefix[m_block.size() - 1]) {
      m_error = SignatureError::NotSigned;
      return {};
    }
    if (c != '\n') {
      // A block line never needs more; a huge one is refused without being held.
      if (m_block.size() - m_lineStart > kMaxLine) {
        m_error = SignatureError::Malformed;
        return {};
      }
      continue;
    }
    m_lineStart = m_block.size();
    // The seventh LF ends the block, so m_block is exactly the seven lines VerifySignatureBlock
    // expects.
    if (++m_lines == kSignatureBlockLines) {
      m_blockDone = true;
      m_error = VerifySignatureBlock(m_block, m_policy, &m_parsed);
      if (m_error != SignatureError::None) return {};
      if (!m_rest.Ok()) {
        m_error = SignatureError::RestMismatch;
        return {};
      }
    }
  }
  // While the block is unfinished, used equals bytes.size() and the returned rest is empty.
  const std::string_view rest = bytes.substr(used);
  m_rest.Update(rest);
  return rest;
}

SignatureError SignedListingCheck::Finish() {
  // Repeated calls return the same result.
  if (m_finished || m_error != SignatureError::None) {
    m_finished = true;
    return m_error;
  }
  m_finished = true;
  if (!m_blockDone) {
    // The body ended inside the block: Malformed once it opened with the prefix, otherwise
    // NotSigned, as for an empty body.
    m_error = m_block.substr(0, kSignaturePrefix.size()) == kSignaturePrefix ? SignatureError::Malformed
                                                                             : SignatureError::NotSigned;
    return m_error;
  }
  const std::optional<Sha256Digest> digest = m_rest.Finish();
  // A digest the hasher cannot give counts as a mismatch too.
  if (!digest || *digest != m_parsed.restDigest) m_error = SignatureError::RestMismatch;
  return m_error;
}
