// The signature block of a signed listing: what the verifier refuses, read in pieces of every
// size, and what the writer refuses to sign. No network: the block is a pure function of bytes.
#include "protocol/signed_listing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data/sha256.h"
#include "protocol/extended_listing.h"
#include "protocol/listing_form.h"
#include "protocol/protocol_limits.h"

namespace {

// Byte i of the seed is first + 7·i, cut to 8 bits: Seed(1) runs 1, 8, 15 … 218 and Seed(2) runs
// 2, 9, 16 … 219, so the two keys come from seeds that differ in every byte.
std::array<std::uint8_t, 32> Seed(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i * 7);
  return seed;
}

// The key is derived once, on first use, and then shared by every test; the dereference takes for
// granted that FromSeed yields a key for this seed.
const Ed25519SecretKey& Publisher() {
  static const Ed25519SecretKey key = *Ed25519SecretKey::FromSeed(Seed(1));
  return key;
}
// A second key, used to sign listings the policy must refuse, and to forge a key line that names
// the publisher.
const Ed25519SecretKey& Stranger() {
  static const Ed25519SecretKey key = *Ed25519SecretKey::FromSeed(Seed(2));
  return key;
}

constexpr std::uint64_t kRelease = 7;
constexpr std::uint64_t kExpires = 2000000000;  // 2033-05-18
// kNow is 200,000,000 seconds before kExpires, so a listing signed here stays unexpired under
// Policy unless a case moves the clock.
constexpr std::int64_t kNow = 1800000000;

// The fields are game, platform, release and expiry; game and platform match Policy, so only the
// field a case changes can cause a refusal.
SignedRelease Release() { return {"Alpha", "Linux", kRelease, kExpires}; }

// The part after the block: a dir: header, then two extended file lines, each ending in a newline.
// The block signs its SHA-256, so any change to these bytes must break verification.
std::string Rest() {
  const Sha256Digest updater = *Sha256::Of("updater");
  const Sha256Digest settings = *Sha256::Of("settings");
  return "dir:base,2\n" + FormatExtendedFileLine("Updater", "0123456789abcdef0123456789abcdef", 7, updater) +
         "\n" + FormatExtendedFileLine("Settings.dat", "fedcba9876543210fedcba9876543210", 8, settings) + "\n";
}

// The writer gets only the digest of the rest. If it refuses, EXPECT_TRUE records the failure and
// value_or leaves the bare rest, so later checks see an unsigned listing instead of crashing.
std::string Sign(const SignedRelease& release, const std::string& rest, const Ed25519SecretKey& key) {
  const std::optional<std::string> block = WriteSignatureBlock(release, *Sha256::Of(rest), key);
  EXPECT_TRUE(block);
  return block.value_or("") + rest;
}

// Accepts only the publisher's key, game Alpha, platform Linux, the clock at kNow and a minimum
// release of 5; kRelease 7 clears that bar, and the table raises it to 8 to refuse a replay.
SignaturePolicy Policy() { return {{Publisher().Public()}, "Alpha", "Linux", kNow, 5}; }

// Feeds `body` in pieces of `piece` bytes; the result of Finish, and the rest as Feed handed it out.
SignatureError Check(const std::string& body, const SignaturePolicy& policy, std::size_t piece,
                     std::string* rest = nullptr) {
  // A new verifier on each call, so no state carries over from one way of splitting the body to
  // the next.
  SignedListingCheck check(policy);
  std::string handed;
  // substr clamps the last piece to what is left: 10 bytes in pieces of 3 are fed as 3, 3, 3 and
  // 1. An empty body is never fed, so Finish alone decides it.
  for (std::size_t at = 0; at < body.size(); at += piece) handed += check.Feed(std::string_view(body).substr(at, piece));
  const SignatureError error = check.Finish();
  if (rest != nullptr) *rest = handed;
  return error;
}

// Replaces the value of the block line that starts with `prefix`.
std::string WithLine(std::string body, const std::string& prefix, const std::string& value) {
  // The prefix is matched only after a newline, so the block's first line is reached only if the
  // caller puts a "\n" in front and strips it afterwards, as the signature cases do; start is the
  // first byte after the prefix.
  const std::size_t start = body.find("\n" + prefix) + 1 + prefix.size();
  // Only the value is replaced, up to the line's newline; the newline and everything after it
  // stay.
  body.replace(start, body.find('\n', start) - start, value);
  return body;
}

TEST(SignedListing, GoodListingPassesWhateverThePieces) {
  const std::string rest = Rest();
  const std::string body = Sign(Release(), rest, Publisher());
  // Single bytes, sizes on both sides of 256, and the whole body at once, so the result cannot
  // depend on where a piece ends.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{255},
                                  std::size_t{256}, body.size()}) {
    std::string handed;
    EXPECT_EQ(Check(body, Policy(), piece, &handed), SignatureError::None) << piece;
    // The block's bytes are held back: Feed passes on exactly the bytes after it, and nothing of
    // the block.
    EXPECT_EQ(handed, rest) << "Feed hands out exactly the rest, piece " << piece;
  }
  // A single Feed of the whole body, after which Block exposes the parsed release, expiry and key
  // id.
  SignedListingCheck check(Policy());
  check.Feed(body);
  ASSERT_EQ(check.Finish(), SignatureError::None);
  EXPECT_EQ(check.Block().signedRelease.release, kRelease);
  EXPECT_EQ(check.Block().signedRelease.expires, kExpires);
  EXPECT_EQ(check.Block().keyId, KeyId(Publisher().Public()));
}

TEST(SignedListing, BlockLinesStayOutOfAClassicReadersWay) {
  const std::string body = Sign(Release(), Rest(), Publisher());
  std::size_t start = 0;
  // Walks the first kSignatureBlockLines lines, each ended by a newline. Each must fit kMaxLine
  // and must not carry a directory prefix, and the next line must start the rest's dir: header.
  for (std::size_t line = 0; line < kSignatureBlockLines; ++line) {
    const std::size_t end = body.find('\n', start);
    const std::string text = body.substr(start, end - start);
    EXPECT_LE(text.size(), kMaxLine) << text;
    EXPECT_FALSE(HasDirectoryPrefix(text)) << text;
    start = end + 1;
  }
  EXPECT_EQ(body.substr(start, 4), "dir:");
}

// Body and policy are makers, called again for each piece size; expected may be None for the cases
// that must pass.
struct BadCase {
  const char* title;
  std::function<std::string()> body;
  std::function<SignaturePolicy()> policy;
  SignatureError expected;
};

TEST(SignedListing, TableOfRefusals) {
  const std::string rest = Rest();
  const std::string good = Sign(Release(), rest, Publisher());
  const std::string stranger = Sign(Release(), rest, Stranger());
  // Rest starts with dir:, so this is where the rest begins, as long as no block line holds
  // "dir:".
  const std::size_t blockEnd = good.find("dir:");
  // Returns a maker that applies one change to a fresh Policy, so each case changes one field
  // only.
  const auto policyWith = [](auto change) {
    return [change] {
      SignaturePolicy policy = Policy();
      change(policy);
      return policy;
    };
  };
  const auto same = [] { return Policy(); };
  // Re-signs the same rest with another release; rest is captured by reference and outlives the
  // cases, which all run inside this test.
  const auto signedWith = [&rest](SignedRelease release) {
    return [release, &rest] { return Sign(release, rest, Publisher()); };
  };

  const std::vector<BadCase> cases = {
      {"signed by another key", [&] { return stranger; }, same, SignatureError::UnknownKey},
      {"another key's signature under our key id",
       [&] { return WithLine(stranger, "key:", KeyId(Publisher().Public())); }, same, SignatureError::BadSignature},
      {"our signature on another key's id", [&] { return WithLine(good, "key:", KeyId(Stranger().Public())); },
       policyWith([](SignaturePolicy& p) { p.keys.push_back(Stranger().Public()); }), SignatureError::BadSignature},
      {"the block moved after the first header",
       [&] { return rest.substr(0, rest.find('\n') + 1) + good.substr(0, blockEnd) + rest.substr(rest.find('\n') + 1); },
       same, SignatureError::NotSigned},
      {"a classic listing", [&] { return rest; }, same, SignatureError::NotSigned},
      {"an empty body", [] { return std::string(); }, same, SignatureError::NotSigned},
      {"text before the signature line", [&] { return "\n" + good; }, same, SignatureError::NotSigned},
      {"another game", [&] { return good; }, policyWith([](SignaturePolicy& p) { p.game = "Beta"; }),
       SignatureError::WrongGame},
      {"the game in another letter case", [&] { return good; }, policyWith([](SignaturePolicy& p) { p.game = "alpha"; }),
       SignatureError::WrongGame},
      {"another platform", [&] { return good; }, policyWith([](SignaturePolicy& p) { p.platform = "WinXP"; }),
       SignatureError::WrongPlatform},
      {"expired", [&] { return good; }, policyWith([](SignaturePolicy& p) { p.now = kExpires + 1; }),
       SignatureError::Expired},
      {"expiring this very second", [&] { return good; }, policyWith([](SignaturePolicy& p) { p.now = kExpires; }),
       SignatureError::Expired},
      {"a clock before 1970", [&] { return good; }, policyWith([](SignaturePolicy& p) { p.now = -1; }),
       SignatureError::Expired},
      {"an older release replayed", [&] { return good; },
       policyWith([](SignaturePolicy& p) { p.minimumRelease = kRelease + 1; }), SignatureError::OldRelease},
      {"a signature line of 10,000 bytes", [&] { return "signature:" + std::string(10000, 'A') + "\n" + good.substr(good.find('\n') + 1); },
       same, SignatureError::Malformed},
      {"a signature line of 10,000 bytes without an end", [&] { return "signature:" + std::string(10000, 'A'); },
       same, SignatureError::Malformed},
      {"a signature that is not base64", [&] { return WithLine("\n" + good, "signature:", std::string(88, '!')).substr(1); },
       same, SignatureError::Malformed},
      {"a signature of 63 bytes", [&] { return WithLine("\n" + good, "signature:", std::string(84, 'A')).substr(1); },
       same, SignatureError::Malformed},
      {"the body ends inside the block", [&] { return good.substr(0, blockEnd - 1); }, same, SignatureError::Malformed},
      {"CR LF ends in the block",
       [&] {
         // Puts "\r" before each newline of the block; the search resumes at at + 2 to skip the
         // newline that the insert just moved one place right.
         std::string body = good.substr(0, blockEnd);
         for (std::size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 2)) body.insert(at, "\r");
         return body + rest;
       },
       same, SignatureError::Malformed},
      {"block lines out of order",
       [&] {
         // The three offsets are line starts; the pieces are put back with platform before game,
         // so the same lines arrive in another order. This assumes the writer puts game, platform
         // and release in that order.
         const std::size_t game = good.find("\ngame:") + 1;
         const std::size_t platform = good.find("\nplatform:") + 1;
         const std::size_t release = good.find("\nrelease:") + 1;
         return good.substr(0, game) + good.substr(platform, release - platform) + good.substr(game, platform - game) +
                good.substr(release);
       },
       same, SignatureError::Malformed},
      {"a release with a leading zero", [&] { return WithLine(good, "release:", "07"); }, same, SignatureError::Malformed},
      {"a release beyond 64 bits", [&] { return WithLine(good, "release:", "18446744073709551616"); }, same,
       SignatureError::Malformed},
      {"a key id in capitals", [&] {
         // The id is upper-cased; the case expects Malformed, not UnknownKey, so letter case is
         // part of the id's form.
         std::string id = KeyId(Publisher().Public());
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return WithLine(good, "key:", id);
       }, same, SignatureError::Malformed},
      {"a byte appended to the rest", [&] { return good + "x"; }, same, SignatureError::RestMismatch},
      {"the last byte cut off", [&] { return good.substr(0, good.size() - 1); }, same, SignatureError::RestMismatch},
      {"the rest of another release", [&] { return good.substr(0, blockEnd) + "dir:base,1\nUpdater,0123456789abcdef0123456789abcdef\n"; },
       same, SignatureError::RestMismatch},
      {"no key configured", [&] { return good; }, policyWith([](SignaturePolicy& p) { p.keys.clear(); }),
       SignatureError::UnknownKey},
      {"the highest release accepted so far", signedWith({"Alpha", "Linux", 5, kExpires}), same, SignatureError::None},
      {"release 2^64-1", signedWith({"Alpha", "Linux", UINT64_MAX, kExpires}), same, SignatureError::None},
      {"the second of two keys (rotation)", [&] { return good; },
       policyWith([](SignaturePolicy& p) { p.keys.insert(p.keys.begin(), Stranger().Public()); }), SignatureError::None},
  };
  // Every case runs with pieces of 1 byte, 100 bytes and the whole body, the last one at least 1.
  for (const BadCase& c : cases) {
    const std::string body = c.body();
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::max<std::size_t>(body.size(), 1)}) {
      // On a failure the check runs again, only to print the error it actually got.
      EXPECT_EQ(Check(body, c.policy(), piece), c.expected) << c.title << ", pieces of " << piece << ": "
                                                             << Describe(Check(body, c.policy(), piece));
    }
  }
}

// Flips the low bit, 0x20 and the high bit of every byte after the signature line; each must be
// refused, so every block field and every byte of the rest is bound by the signature or the
// digest.
TEST(SignedListing, EveryByteAfterTheSignatureLineIsCovered) {
  const std::string good = Sign(Release(), Rest(), Publisher());
  // Starts at the second line, leaving the signature line out.
  const std::size_t first = good.find('\n') + 1;
  for (std::size_t at = first; at < good.size(); ++at) {
    for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x20}, std::uint8_t{0x80}}) {
      std::string body = good;
      body[at] = static_cast<char>(body[at] ^ flip);
      EXPECT_NE(Check(body, Policy(), body.size()), SignatureError::None) << "byte " << at << " ^ " << int(flip);
    }
  }
}

TEST(SignedListing, ALongSignatureLineIsRefusedBeforeItIsHeld) {
  // The refusal comes as soon as the line passes the limit, not at its end.
  SignedListingCheck check(Policy());
  // The 10-byte "signature:" prefix plus kMaxLine - 10 bytes makes a line of exactly kMaxLine
  // bytes, not yet ended: still accepted, and nothing handed out.
  EXPECT_TRUE(check.Feed("signature:" + std::string(kMaxLine - 10, 'A')).empty());
  EXPECT_EQ(check.Error(), SignatureError::None);
  // One byte more passes the limit, and the error is set at once, without waiting for a newline.
  check.Feed("A");
  EXPECT_EQ(check.Error(), SignatureError::Malformed);
  // After the refusal Feed hands out nothing, and Finish keeps the first error.
  EXPECT_TRUE(check.Feed("\ngame:Alpha\n").empty());
  EXPECT_EQ(check.Finish(), SignatureError::Malformed);
}

TEST(SignedListing, VerifyingTheBlockAloneLeavesTheRestToTheCaller) {
  const std::string rest = Rest();
  const std::string good = Sign(Release(), rest, Publisher());
  // Everything before dir:, which is the block lines with their newlines.
  const std::string block = good.substr(0, good.find("dir:"));
  SignatureBlock parsed;
  ASSERT_EQ(VerifySignatureBlock(block, Policy(), &parsed), SignatureError::None);
  EXPECT_EQ(parsed.restDigest, *Sha256::Of(rest));
  EXPECT_EQ(parsed.signedRelease.game, "Alpha");
  EXPECT_EQ(parsed.signedRelease.platform, "Linux");
  // Takes exactly the block: one byte after its last newline, or one byte cut from its end, is
  // Malformed.
  EXPECT_EQ(VerifySignatureBlock(block + "x", Policy()), SignatureError::Malformed);
  EXPECT_EQ(VerifySignatureBlock(block.substr(0, block.size() - 1), Policy()), SignatureError::Malformed);
}

TEST(SignedListing, WriterRefusesWhatCannotTravel) {
  const Sha256Digest digest = *Sha256::Of("");
  // Empty names, CR, LF or NUL inside a name, a game one byte over kMaxGameName, and a platform of
  // kMaxLine bytes, which leaves its line no room for a prefix.
  const SignedRelease cases[] = {
      {"", "Linux", 1, kExpires},
      {"Al\npha", "Linux", 1, kExpires},
      {"Al\rpha", "Linux", 1, kExpires},
      {std::string("Al\0pha", 6), "Linux", 1, kExpires},
      {std::string(kMaxGameName + 1, 'g'), "Linux", 1, kExpires},
      {"Alpha", "", 1, kExpires},
      {"Alpha", "Lin\nux", 1, kExpires},
      {"Alpha", std::string(kMaxLine, 'p'), 1, kExpires},
  };
  for (const SignedRelease& release : cases) {
    std::string error;
    // Each refusal also fills error.
    EXPECT_FALSE(WriteSignatureBlock(release, digest, Publisher(), &error)) << release.game << "/" << release.platform;
    EXPECT_FALSE(error.empty());
  }
  // The longest game name still fits its line and verifies.
  const std::string longest(kMaxGameName, 'g');
  // A game of exactly kMaxGameName bytes is written and verifies, with pieces of 3, once the
  // policy names the same game.
  const std::string body = Sign({longest, "Linux", 9, kExpires}, "dir:a,1\nb,c\n", Publisher());
  SignaturePolicy policy = Policy();
  policy.game = longest;
  EXPECT_EQ(Check(body, policy, 3), SignatureError::None);
}

}  // namespace
