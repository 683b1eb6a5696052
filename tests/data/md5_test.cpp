/*
 * Checks the MD5 context and GetFileMd5 against known digests. DigestOf runs Init, Update and
 * Final in that order and formats the digest, and the file tests compare GetFileMd5 with DigestOf
 * on the same bytes. Pattern and RandomBytes make repeatable inputs, and FileHolder keeps a file
 * locked so that opening it fails. Some tests reach into the context's state, count and buffer
 * fields to check the bit-count carry, the wiping after Final, and a single Transform call.
 */
#include "data/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/data/file_holder.h"
#include "tests/support/test_support.h"

namespace {

// Init must come before Update, and only after Final does the digest field hold the result.
std::string DigestOf(const void* data, std::size_t length) {
  Md5Context context;
  context.Init();
  context.Update(data, length);
  context.Final();
  return Md5DigestToHex(context.digest);
}

std::string DigestOf(const std::string& text) { return DigestOf(text.data(), text.size()); }

// Bytes i*31+7: a pattern whose digests were taken with md5sum.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Byte 0 is 7 and byte 1 is 38; byte 9 is 286, which wraps to 30.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  return bytes;
}

// The same seed always gives the same bytes. Each byte is the low 8 bits of one 32-bit draw.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST(Md5, Rfc1321TestSuite) {
  const std::pair<const char*, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, digest] : suite) EXPECT_EQ(DigestOf(message), digest) << message;
}

struct SizedDigest {
  std::size_t size;
  const char* digest;
};

// Around the padding limits (56 bytes modulo 64), block and kilobyte boundaries, and beyond one
// read of the file.
const SizedDigest kPatternDigests[] = {
    {0, "d41d8cd98f00b204e9800998ecf8427e"},       {55, "c9e512626618c9980ef21a96597af94c"},
    {56, "ecde7caa08e9f5657c863df107cac60a"},      {63, "2f0301069e1c40af7f6c8f843b1b13f2"},
    {64, "b6bf87c24b1bc334e2541387a92b981b"},      {65, "f168246f08b6134d66bd2a10343fa9f1"},
    {1023, "aa217140da10ed9796690dd1ed22a21a"},    {1024, "63b2177a7af739b5cc52ab1d1c714702"},
    {1025, "31d56d8e673d2856b7a4eee144ee8275"},    {1048593, "ec44d86550a74d4be24feae4f44586f4"},
};

// Each size is checked in memory, then again from a file written with the same bytes.
TEST(Md5, KnownDigestsInMemoryAndOfFiles) {
  testsupport::TempFolder folder;
  for (const auto& [size, digest] : kPatternDigests) {
    const std::string bytes = Pattern(size);
    EXPECT_EQ(DigestOf(bytes), digest) << size;

    const auto path = folder / ("pattern" + std::to_string(size) + ".bin");
    testsupport::WriteFile(path, bytes);
    const auto fromFile = GetFileMd5(path.string());
    ASSERT_TRUE(fromFile.has_value()) << size;
    EXPECT_EQ(*fromFile, digest) << size;
  }
}

TEST(Md5, UpdateInPiecesEqualsOneShot) {
  const std::string bytes = RandomBytes(300000, 7);
  const std::string whole = DigestOf(bytes);
  for (const std::size_t piece : {1u, 3u, 7u, 55u, 63u, 64u, 65u, 127u, 1000u, 4099u, 65537u}) {
    Md5Context context;
    context.Init();
    std::size_t offset = 0;
    // Pieces of varying size, empty ones included.
    for (std::size_t n = 0; offset < bytes.size(); ++n) {
      // The multiplier n % 3 cycles 0, 1, 2, so a piece size of 7 gives 0, 7, 14, 0, 7 and so on,
      // with every third piece empty. The % 70001 cuts 65537 × 2 = 131074 down to 61073.
      const std::size_t length = std::min(bytes.size() - offset, (piece * (n % 3)) % 70001);
      context.Update(bytes.data() + offset, length);
      offset += length;
    }
    context.Final();
    EXPECT_EQ(Md5DigestToHex(context.digest), whole) << piece;
  }
}

// count[0] is the low word of the bit count. One byte adds 8 bits, so 0xFFFFFFF8 wraps to 0 and
// carries 1 into count[1].
TEST(Md5, BitCountCarriesIntoHighWord) {
  Md5Context context;
  context.Init();
  context.count[0] = 0xFFFFFFF8u;
  context.Update("x", 1);
  EXPECT_EQ(context.count[0], 0u);
  EXPECT_EQ(context.count[1], 1u);
}

// After Final, state, count and buffer must all equal those of a value-initialised context.
TEST(Md5, FinalLeavesOnlyTheDigest) {
  Md5Context context;
  context.Init();
  context.Update("abc", 3);
  context.Final();
  EXPECT_EQ(Md5DigestToHex(context.digest), "900150983cd24fb0d6963f7d28e17f72");
  const Md5Context zero{};
  EXPECT_EQ(std::memcmp(context.state, zero.state, sizeof zero.state), 0);
  EXPECT_EQ(std::memcmp(context.count, zero.count, sizeof zero.count), 0);
  EXPECT_EQ(std::memcmp(context.buffer, zero.buffer, sizeof zero.buffer), 0);
}

TEST(Md5, TransformIsOneCompression) {
  // The padded one-block message "abc", compressed by hand.
  std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[56] = 24;
  Md5Context context;
  context.Init();
  context.Transform(block);
  std::uint8_t digest[16];
  for (int i = 0; i < 4; ++i) {
    // Each state word is written out least significant byte first, as MD5 lays out its digest.
    for (int b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(context.state[i] >> (8 * b));
  }
  EXPECT_EQ(Md5DigestToHex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

// Every byte becomes two lower-case digits, leading zero included.
TEST(Md5, DigestText) {
  const std::uint8_t digest[16] = {0x00, 0x01, 0x09, 0x0a, 0x0f, 0x10, 0x7f, 0x80,
                                   0x9a, 0xa0, 0xab, 0xcd, 0xef, 0xf0, 0xfe, 0xff};
  EXPECT_EQ(Md5DigestToHex(digest), "0001090a0f107f809aa0abcdeff0feff");
}

TEST(Md5, RandomFilesMatchMemoryDigest) {
  testsupport::TempFolder folder;
  std::mt19937 random(42);
  // Sizes lie just below, at and just above 262144 bytes, and some are far larger. Each seed comes
  // from a fixed-seed generator, so every run writes the same files.
  for (const std::size_t size : {262143u, 262144u, 262145u, 524288u + 4097u, 3u * 1048576u + 77u}) {
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(random()));
    const auto path = folder / "random.bin";
    testsupport::WriteFile(path, bytes);
    EXPECT_EQ(GetFileMd5(path.string()), DigestOf(bytes)) << size;
  }
}

TEST(Md5, RelativeNameFromCurrentFolder) {
  testsupport::TempFolder folder;
  testsupport::WriteFile(folder / "game.pak", "abc");
  testsupport::CurrentFolder current(folder.path());
  // A relative name is resolved from the current folder set just above.
  EXPECT_EQ(GetFileMd5("game.pak"), "900150983cd24fb0d6963f7d28e17f72");
}

// A missing file and a folder both give nothing. So does a file while FileHolder holds it, and its
// digest returns once the holder is gone.
TEST(Md5, UnopenableFilesGiveNothing) {
  testsupport::TempFolder folder;
  EXPECT_EQ(GetFileMd5((folder / "missing.bin").string()), std::nullopt);
  EXPECT_EQ(GetFileMd5(folder.path().string()), std::nullopt);

  const auto held = folder / "held.bin";
  testsupport::WriteFile(held, "abc");
  {
    FileHolder holder(held);
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(GetFileMd5(held.string()), std::nullopt);
  }
  EXPECT_EQ(GetFileMd5(held.string()), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
