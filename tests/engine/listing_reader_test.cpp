// The streaming listing reader with and without the publisher's keys: what each body comes to,
// read whole and split at every byte, and the record of the highest release accepted.
#include "engine/listing_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/names.h"
#include "common/text.h"
#include "data/sha256.h"
#include "engine/release_record.h"
#include "tests/support/digest_fixtures.h"
#include "tests/support/engine_entry.h"
#include "tests/support/test_support.h"
#include "protocol/extended_listing.h"
#include "protocol/signed_listing.h"

using testsupport::KeyFromSeed;

namespace {

// Two 32-character hex digests that differ, so a file line can be told apart by the digest it was
// read with.
const std::string kMd5A = "0123456789abcdef0123456789abcdef";
const std::string kMd5B = "fedcba9876543210fedcba9876543210";
constexpr std::uint64_t kRelease = 7;
constexpr std::uint64_t kExpires = 4000000000;  // 2096

// The keys come from fixed seeds, so each run signs with the same pair; seed 3 is used below as a
// key that the policy does not list.
const Ed25519SecretKey& Publisher() { return KeyFromSeed(1); }
const Ed25519SecretKey& Stranger() { return KeyFromSeed(2); }

std::string ExtendedRest() {
  // The header's count of 2 matches the two file lines; the second size, 3000000000, is above
  // 2^31, so sizes are read past the signed 32-bit range.
  return "dir:base,2\n" + FormatExtendedFileLine("a.bin", kMd5A, 5, *Sha256::Of("a")) + "\n" +
         FormatExtendedFileLine("sub/b.bin", kMd5B, 3000000000, *Sha256::Of("b")) + "\n";
}
// The same two files in the classic form, without sizes or SHA-256, so their collected lines show
// "-" for the size.
const std::string kClassicRest = "dir:base,2\na.bin," + kMd5A + "\nsub/b.bin," + kMd5B + "\n";

// With kRelease 7 and the policy's minimum of 5, the default release is newer than the one
// accepted before.
SignedRelease Release(std::uint64_t release = kRelease) { return {"Alpha", names::kPlatform, release, kExpires}; }

std::string Signed(const std::string& rest, const SignedRelease& release = Release(),
                   const Ed25519SecretKey& key = Publisher()) {
  // The block signs the SHA-256 of `rest` alone and is put in front of it; the results are
  // dereferenced on the assumption that signing and hashing succeed.
  return *WriteSignatureBlock(release, *Sha256::Of(rest), key) + rest;
}

SignaturePolicy Policy(std::uint64_t minimum = 5) {
  // The stranger's key comes first in the list, so a match on the second key must still be found;
  // the expired row below shows that an expiry equal to 1800000000 does not pass.
  return {{Stranger().Public(), Publisher().Public()}, "Alpha", names::kPlatform, 1800000000, minimum};
}

// One reading's outcome; `dirs` is handed to the reader by reference and filled as the body is
// fed.
struct Read {
  ListingVerdict verdict;
  std::vector<std::unique_ptr<ListedDir>> dirs;
  std::string lines;  // "name=digest/size;" per line, as the reader collected them
};

// Feeds `body` cut at `split` (and at nothing when npos).
Read ReadBody(const std::string& body, std::optional<SignaturePolicy> policy, std::size_t split = std::string::npos,
              std::size_t cap = kMaxListingBody) {
  Read result;
  ListingReader reader(result.dirs, std::move(policy), cap);
  const std::string_view view(body);
  // With no cut, the first Feed takes the whole body and the second takes an empty view.
  if (split == std::string::npos) split = body.size();
  // The remainder is fed only when the first Feed returns true; Finish still gives the verdict
  // either way.
  if (reader.Feed(view.substr(0, split))) reader.Feed(view.substr(split));
  result.verdict = reader.Finish();
  // Each line the reader kept as outdated becomes "name=digest/size;"; a line without a listed
  // size shows "-".
  for (std::size_t i = 0; i < reader.OutdatedCount(); ++i) {
    const ListingReader::OutdatedLine line = reader.Outdated(i);
    result.lines += std::string(line.name) + "=" + line.digest.Text() + "/" +
                    (line.size ? std::to_string(*line.size) : std::string("-")) + ";";
  }
  return result;
}

TEST(ListingReader, WhatEachBodyComesTo) {
  const std::string good = Signed(ExtendedRest());
  std::string flipped = good;
  flipped[flipped.size() - 3] ^= 1;  // one byte of the last SHA-256, after the block
  std::string changedMd5 = good;
  // The first character of a.bin's MD5 becomes 'f', which changes the signed rest without touching
  // the block.
  changedMd5.replace(changedMd5.find(kMd5A), 1, "f");
  // The signature block on its own: the good body minus the rest it signs.
  const std::string block = good.substr(0, good.size() - ExtendedRest().size());
  // The body's first line is swapped for a signature line of 10,000 'A's; everything after that
  // first line is kept.
  const std::string tenThousand = "signature:" + std::string(10000, 'A') + "\n" + good.substr(good.find('\n') + 1);
  const std::string portal = "<html><body>Please log in</body></html>\n";
  const std::string brokenRest = "dir:base,3\n" + FormatExtendedFileLine("a.bin", kMd5A, 5, *Sha256::Of("a")) + "\n";
  const std::string mixedRest = "dir:base,2\n" + FormatExtendedFileLine("a.bin", kMd5A, 5, *Sha256::Of("a")) +
                                "\nsub/b.bin," + kMd5B + "\n";
  SignedRelease otherGame = Release();
  otherGame.game = "Beta";
  SignedRelease otherPlatform = Release();
  // Whichever platform this build is, the release names the other one.
  otherPlatform.platform = std::string(names::kPlatform) == "Linux" ? "WinXP" : "Linux";
  SignedRelease expired = Release();
  expired.expires = 1800000000;

  struct Row {
    const char* what;
    std::string body;
    bool keyed;
    ListingVerdict expected;
  };
  const Row rows[] = {
      {"signed, with a key", good, true, ListingVerdict::Accepted},
      {"signed, without a key: read as classic", good, false, ListingVerdict::Accepted},
      {"classic, without a key", kClassicRest, false, ListingVerdict::Accepted},
      {"extended unsigned, without a key", ExtendedRest(), false, ListingVerdict::Accepted},
      {"classic, with a key", kClassicRest, true, ListingVerdict::Unverified},
      {"extended unsigned, with a key", ExtendedRest(), true, ListingVerdict::Unverified},
      {"signed by another key", Signed(ExtendedRest(), Release(), KeyFromSeed(3)), true, ListingVerdict::Unverified},
      {"one byte changed after the block", flipped, true, ListingVerdict::Unverified},
      {"a file's MD5 changed", changedMd5, true, ListingVerdict::Unverified},
      {"block moved after the first header", ExtendedRest() + block, true, ListingVerdict::Unverified},
      {"for another game", Signed(ExtendedRest(), otherGame), true, ListingVerdict::Unverified},
      {"for another platform", Signed(ExtendedRest(), otherPlatform), true, ListingVerdict::Unverified},
      {"expired", Signed(ExtendedRest(), expired), true, ListingVerdict::Unverified},
      {"older release than accepted before", Signed(ExtendedRest(), Release(4)), true, ListingVerdict::Unverified},
      {"the release accepted before", Signed(ExtendedRest(), Release(5)), true, ListingVerdict::Accepted},
      {"signature line of 10,000 bytes", tenThousand, true, ListingVerdict::Unverified},
      {"signed, a line without its SHA-256", Signed(mixedRest), true, ListingVerdict::Unverified},
      {"signed, breaking the listing's rules", Signed(brokenRest), true, ListingVerdict::Rejected},
      {"portal page, without a key", portal, false, ListingVerdict::NotAListing},
      {"portal page, with a key", portal, true, ListingVerdict::Unverified},
      {"empty body, without a key", "", false, ListingVerdict::NotAListing},
      {"broken classic, without a key", "dir:base,3\na.bin," + kMd5A + "\n", false, ListingVerdict::Rejected},
  };
  // Each row is read once, whole; the split test below repeats some of them at every cut.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Read read = ReadBody(row.body, row.keyed ? std::optional(Policy()) : std::nullopt);
    EXPECT_EQ(read.verdict, row.expected);
    // Only an accepted body may leave directories or collected lines behind; every other verdict
    // must leave both empty.
    EXPECT_EQ(read.dirs.empty(), row.expected != ListingVerdict::Accepted);
    EXPECT_EQ(read.lines.empty(), row.expected != ListingVerdict::Accepted);
  }
}

// What is read does not depend on how the body arrives, and what a signed body holds is exactly
// what its classic form holds, plus the sizes.
TEST(ListingReader, ASplitAtEveryByteReadsAsTheWholeBody) {
  const std::string good = Signed(ExtendedRest());
  std::string flipped = good;
  // The rest's first line, "dir:base,2\n", is 11 bytes, so byte 12 lies in the first file line;
  // flipping it breaks the signature over the rest.
  flipped[good.size() - ExtendedRest().size() + 12] ^= 1;
  const struct {
    std::string body;
    bool keyed;
    ListingVerdict expected;
    std::string lines;
  } rows[] = {
      {good, true, ListingVerdict::Accepted, "a.bin=" + kMd5A + "/5;sub/b.bin=" + kMd5B + "/3000000000;"},
      {good, false, ListingVerdict::Accepted, "a.bin=" + kMd5A + "/5;sub/b.bin=" + kMd5B + "/3000000000;"},
      {kClassicRest, false, ListingVerdict::Accepted, "a.bin=" + kMd5A + "/-;sub/b.bin=" + kMd5B + "/-;"},
      {flipped, true, ListingVerdict::Unverified, ""},
      {kClassicRest, true, ListingVerdict::Unverified, ""},
  };
  for (const auto& row : rows) {
    // The cut runs from 0 to the full size inclusive, so both an empty first part and an empty
    // second part are tried.
    for (std::size_t split = 0; split <= row.body.size(); ++split) {
      SCOPED_TRACE(std::to_string(split) + (row.keyed ? " keyed: " : ": ") + row.body);
      const Read read = ReadBody(row.body, row.keyed ? std::optional(Policy()) : std::nullopt, split);
      // ASSERT stops at the first failing cut rather than reporting every later byte.
      ASSERT_EQ(read.verdict, row.expected);
      ASSERT_EQ(read.lines, row.lines);
    }
  }
}

TEST(ListingReader, ABodyPastTheCapIsTooLargeWithOrWithoutAKey) {
  const std::string good = Signed(ExtendedRest());
  for (const bool keyed : {false, true}) {
    // A cap one byte under the body's size must give TooLarge and a cap equal to it must accept,
    // so the cap includes its last byte.
    for (const std::size_t cap : {good.size() - 1, good.size()}) {
      SCOPED_TRACE(std::to_string(cap) + (keyed ? " keyed" : ""));
      // The body is cut at byte 100, so the cap is checked across two Feed calls.
      const Read read = ReadBody(good, keyed ? std::optional(Policy()) : std::nullopt, 100, cap);
      EXPECT_EQ(read.verdict, cap < good.size() ? ListingVerdict::TooLarge : ListingVerdict::Accepted);
    }
  }
}

// The same name again in one folder: the folder's entry takes the later digest, each line keeps
// its own, as the classic reader always read it.
TEST(ListingReader, ANameRepeatedInItsFolderKeepsEachLinesDigest) {
  // The count of 1 is met by two lines with one name, since a repeated name counts once.
  const std::string body = "dir:base,1\na.bin," + kMd5A + "\na.bin," + kMd5B + "\n";
  const Read read = ReadBody(body, std::nullopt);
  ASSERT_EQ(read.verdict, ListingVerdict::Accepted);
  EXPECT_EQ(read.lines, "a.bin=" + kMd5A + "/-;a.bin=" + kMd5B + "/-;");
  ASSERT_NE(read.dirs.front()->files.Find("a.bin"), nullptr);
  // The folder's entry holds kMd5B, the digest of the later line.
  EXPECT_EQ(read.dirs.front()->files.Find("a.bin")->Text(), kMd5B);
}

TEST(ListingReader, DirectoryHeaderScanIsTheSameAtEverySplit) {
  const std::string bodies[] = {"<p>\r\ndir:base,1", "x dir:base,1\n", "dir:", "DiR:x\n", std::string("<p>\0dir:b", 9),
                                "di\nr:x\n"};
  for (const std::string& body : bodies) {
    // The scan on the whole body is the reference; every cut of the same body must find the same
    // answer.
    const bool whole = testsupport::HasDirectoryHeader(body.data(), body.size());
    for (std::size_t split = 0; split <= body.size(); ++split) {
      DirectoryHeaderScan scan;
      scan.Feed(std::string_view(body).substr(0, split));
      scan.Feed(std::string_view(body).substr(split));
      EXPECT_EQ(scan.Found(), whole) << body << " split at " << split;
    }
  }
}

TEST(ReleaseRecord, OnlyTheExactFormIsARecord) {
  // Only "release=", a decimal within uint64 without a leading zero, and a final newline decode;
  // UINT64_MAX + 1, a missing newline, a sign, a space, a capital or an embedded NUL all fail.
  const std::pair<std::string, std::optional<std::uint64_t>> rows[] = {
      {"release=0\n", 0},
      {"release=18446744073709551615\n", UINT64_MAX},
      {"release=18446744073709551616\n", std::nullopt},
      {"release=12", std::nullopt},
      {"release=012\n", std::nullopt},
      {"release=-1\n", std::nullopt},
      {"release= 1\n", std::nullopt},
      {"Release=1\n", std::nullopt},
      {"", std::nullopt},
      {std::string("release=1\0\n", 11), std::nullopt},
  };
  for (const auto& [bytes, expected] : rows) EXPECT_EQ(DecodeReleaseRecord(bytes), expected) << bytes;
  EXPECT_EQ(DecodeReleaseRecord(EncodeReleaseRecord(42)), 42u);

  testsupport::TempFolder folder;
  // From here on, the relative names below resolve inside the temporary folder.
  const testsupport::CurrentFolder current(folder.path());
  EXPECT_FALSE(LoadReleaseRecord(L"release.dat").damaged);  // missing: nothing accepted yet
  EXPECT_EQ(LoadReleaseRecord(L"release.dat").release, 0u);
  // The record is written under release.new first; the check below shows that no release.new is
  // left once the save returns true.
  ASSERT_TRUE(SaveReleaseRecord(L"release.dat", L"release.new", 9));
  EXPECT_EQ(LoadReleaseRecord(L"release.dat").release, 9u);
  EXPECT_FALSE(std::filesystem::exists(folder / "release.new"));
  // Content that does not decode marks the record damaged.
  testsupport::WriteFile(folder / "release.dat", "garbage");
  EXPECT_TRUE(LoadReleaseRecord(L"release.dat").damaged);
  std::filesystem::remove(folder / "release.dat");
  // A folder where the record's file belongs counts as damaged as well, not as missing.
  std::filesystem::create_directory(folder / "release.dat");
  EXPECT_TRUE(LoadReleaseRecord(L"release.dat").damaged);
}

}  // namespace
