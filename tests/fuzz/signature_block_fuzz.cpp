// The signature block of a signed listing, with the key of the worked example in
// docs/signed-listing.md: whatever the body, the check fed in pieces split anywhere comes to the
// verdict it comes to fed whole, hands on exactly the bytes after the block, and says None only
// for a block that verifies and a rest that hashes to its digest; and every block we write for a
// release and a rest is read back as that release.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/base64.h"
#include "data/crypto_init.h"
#include "data/ed25519.h"
#include "data/sha256.h"
#include "protocol/protocol_limits.h"
#include "protocol/signed_listing.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The first test key of RFC 8032, as the worked example uses it.
const Ed25519SecretKey& Key() {
  static const Ed25519SecretKey key = [] {
    const std::optional<std::string> seed = Base64Decode("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=");
    std::array<std::uint8_t, 32> bytes{};
    FUZZ_CHECK(seed && seed->size() == bytes.size());
    std::copy(seed->begin(), seed->end(), bytes.begin());
    const std::optional<Ed25519SecretKey> made = Ed25519SecretKey::FromSeed(bytes);
    FUZZ_CHECK(made.has_value());
    return *made;
  }();
  return key;
}

SignaturePolicy Policy(const std::string& game) {
  // Before the example's expiry (2027-01-01), after its signing.
  return SignaturePolicy{{Key().Public()}, game, "Linux", 1765000000, 0};
}

// The check of `body` fed in pieces (whole with seed 0); what it handed on goes to `rest`.
SignatureError Check(std::string_view body, const SignaturePolicy& policy, std::uint32_t seed, std::string& rest,
                     SignatureBlock* block = nullptr) {
  SignedListingCheck check(policy);
  const bool whole = seed == 0;
  for (std::size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = whole ? body.size() : std::min<std::size_t>((seed >> 16) % 300, body.size() - at);
    const std::string_view out = check.Feed(body.substr(at, piece));
    // Only bytes of this piece, and only once the block is behind.
    FUZZ_CHECK(out.size() <= piece);
    if (!out.empty()) FUZZ_CHECK(out == body.substr(at + piece - out.size(), out.size()));
    if (check.Error() != SignatureError::None) FUZZ_CHECK(out.empty());
    rest.append(out);
    at += piece;
  }
  const SignatureError verdict = check.Finish();
  if (block && verdict == SignatureError::None) *block = check.Block();
  return verdict;
}

// The end of the seventh line of `body`, or npos.
std::size_t BlockEnd(std::string_view body) {
  std::size_t end = 0;
  for (std::size_t line = 0; line < kSignatureBlockLines; ++line) {
    const std::size_t found = body.find('\n', end);
    if (found == std::string_view::npos) return std::string_view::npos;
    end = found + 1;
  }
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(InitCrypto());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const SignaturePolicy policy = Policy("Alpha");

  std::string wholeRest;
  std::string piecesRest;
  SignatureBlock block;
  const SignatureError whole = Check(body, policy, 0, wholeRest, &block);
  const SignatureError pieces = Check(body, policy, static_cast<std::uint32_t>(size) | 1, piecesRest);
  FUZZ_CHECK(whole == pieces);
  if (whole == SignatureError::None) {
    const std::size_t end = BlockEnd(body);
    FUZZ_CHECK(end != std::string_view::npos);
    FUZZ_CHECK(wholeRest == body.substr(end) && piecesRest == wholeRest);
    SignatureBlock parsed;
    FUZZ_CHECK(VerifySignatureBlock(body.substr(0, end), policy, &parsed) == SignatureError::None);
    FUZZ_CHECK(parsed.signedRelease.game == "Alpha" && parsed.signedRelease.platform == "Linux");
    FUZZ_CHECK(Sha256::Of(wholeRest) == parsed.restDigest && block.restDigest == parsed.restDigest);
  } else if (!body.starts_with("signature:") && !std::string_view("signature:").starts_with(body)) {
    FUZZ_CHECK(whole == SignatureError::NotSigned);
  }

  // A block we write, for a game from the input's first line and the rest of the input, reads back
  // as what it was written for.
  const std::size_t newline = body.find('\n');
  SignedRelease release;
  release.game = std::string(body.substr(0, newline));
  release.platform = "Linux";
  release.release = size * 7919;
  release.expires = 1765000000ull + 1 + size;
  const std::string_view rest = newline == std::string_view::npos ? std::string_view() : body.substr(newline + 1);
  const std::optional<Sha256Digest> restDigest = Sha256::Of(rest);
  FUZZ_CHECK(restDigest.has_value());
  const std::optional<std::string> written = WriteSignatureBlock(release, *restDigest, Key());
  const bool signable = !release.game.empty() && release.game.size() <= kMaxGameName &&
                        release.game.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  FUZZ_CHECK(written.has_value() == signable);
  if (!written) return 0;
  std::string handedOn;
  SignatureBlock read;
  FUZZ_CHECK(Check(*written + std::string(rest), Policy(release.game), size, handedOn, &read) == SignatureError::None);
  FUZZ_CHECK(handedOn == rest);
  FUZZ_CHECK(read.signedRelease.game == release.game && read.signedRelease.release == release.release &&
             read.signedRelease.expires == release.expires && read.restDigest == *restDigest);
  // Another game's policy refuses it.
  FUZZ_CHECK(Check(*written, Policy(release.game + "x"), 1, handedOn) == SignatureError::WrongGame);
  return 0;
}
