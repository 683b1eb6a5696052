// Content-defined chunks and the chunk map: boundaries that depend on the bytes alone, a map that
// reads back as written, and the maps a reader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data/sha256.h"
#include "protocol/chunk_map.h"
#include "protocol/content_chunks.h"
#include "protocol/query_encoding.h"

namespace {

// Gives the same bytes for the same seed. Each 64-bit draw fills eight bytes, and the last draw is
// cut to what remains; for example, size 10 uses two draws and copies 8 bytes, then 2.
std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = random();
    std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

// The chunk lengths of `bytes`, fed in pieces of `piece` bytes.
std::vector<std::uint32_t> Cut(const std::string& bytes, ChunkRule rule, std::size_t piece) {
  // Scan may take fewer bytes than it is offered and stop at a boundary; the loop then offers the
  // rest again, so one piece can take several calls.
  ContentChunker chunker(rule);
  std::vector<std::uint32_t> lengths;
  std::uint32_t length = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t size = std::min(piece, bytes.size() - at);
    const std::size_t taken = chunker.Scan(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), size);
    length += static_cast<std::uint32_t>(taken);
    at += taken;
    // A boundary closes the running length, so the lengths match across piece sizes only if the
    // cuts depend on the bytes alone.
    if (chunker.AtBoundary()) {
      lengths.push_back(length);
      length = 0;
    }
  }
  // The tail after the last boundary becomes a chunk of its own and may be shorter than the
  // minimum.
  if (length > 0) lengths.push_back(length);
  return lengths;
}

TEST(ContentChunks, BoundariesDependOnTheBytesAloneAndKeepTheirSizes) {
  const std::string bytes = RandomBytes(4 << 20, 1);
  const ChunkRule rule{0};
  const std::vector<std::uint32_t> whole = Cut(bytes, rule, bytes.size());
  // Piece sizes of 1, 7, 4096 and 65537 bytes split the input at positions unrelated to where
  // chunks end.
  for (const std::size_t piece : {1u, 7u, 4096u, 65537u}) EXPECT_EQ(Cut(bytes, rule, piece), whole) << piece;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    total += whole[i];
    EXPECT_LE(whole[i], rule.Maximum());
    // Only the last chunk is exempt from the minimum, since it ends at the end of the data rather
    // than at a boundary.
    if (i + 1 < whole.size()) {
      EXPECT_GE(whole[i], rule.Minimum());
    }
  }
  EXPECT_EQ(total, bytes.size());
  const double average = static_cast<double>(bytes.size()) / static_cast<double>(whole.size());
  // For 4 MiB at level 0 this means roughly 186 to 341 chunks.
  EXPECT_GT(average, 12 * 1024);
  EXPECT_LT(average, 22 * 1024);
}

TEST(ContentChunks, AnInsertionMovesOnlyTheBoundariesNearIt) {
  const std::string before = RandomBytes(4 << 20, 2);
  std::string after = before;
  // Inserts 4096 random bytes at offset 1 MiB.
  after.insert(1 << 20, RandomBytes(4096, 3));
  const std::vector<std::uint32_t> a = Cut(before, ChunkRule{0}, 1 << 16);
  const std::vector<std::uint32_t> b = Cut(after, ChunkRule{0}, 1 << 16);
  // Chunk ends as offsets: those after the insertion are the old ones moved by 4096.
  std::vector<std::uint64_t> endsA, endsB;
  std::uint64_t at = 0;
  for (const std::uint32_t length : a) endsA.push_back(at += length);
  at = 0;
  for (const std::uint32_t length : b) endsB.push_back(at += length);
  std::size_t kept = 0;
  for (const std::uint64_t end : endsA) {
    // Ends before the insertion point keep their offset, and later ones are expected 4096 bytes
    // further on.
    const std::uint64_t moved = end < (1u << 20) ? end : end + 4096;
    if (std::find(endsB.begin(), endsB.end(), moved) != endsB.end()) ++kept;
  }
  // At most three of the old boundaries may be lost near the insertion; every other one must
  // reappear.
  EXPECT_GE(kept + 3, endsA.size());
}

TEST(ContentChunks, LargerFilesGetLargerChunks) {
  struct Case {
    std::uint64_t size;
    bool mapped;
    std::uint8_t level;
  };
  // Sizes up to 1 GiB get level 0, one byte more gets level 1, 5 GiB gets level 3 and 2^42 bytes
  // gets level 12; one byte past 2^42 gets no rule.
  const Case cases[] = {
      {0, true, 0},         {1ull << 30, true, 0},       {(1ull << 30) + 1, true, 1},
      {5ull << 30, true, 3}, {1ull << 42, true, 12},     {(1ull << 42) + 1, false, 0},
  };
  for (const Case& c : cases) {
    ChunkRule rule;
    // ASSERT stops the test at the first wrong answer, before the level of a rule that may be
    // unset is read.
    ASSERT_EQ(ChunkRuleFor(c.size, rule), c.mapped) << c.size;
    if (c.mapped) {
      EXPECT_EQ(rule.level, c.level) << c.size;
    }
  }
}

// Records what the reader reports, in order, and accepts everything, so only the reader's own
// checks can refuse a map.
struct MapRecorder : ChunkMapSink {
  ChunkMapHeader header;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks;  // offset, length
  std::vector<ChunkHash> hashes;
  std::vector<std::uint64_t> subBlocks;
  bool OnHeader(const ChunkMapHeader& h) override {
    header = h;
    return true;
  }
  bool OnChunk(std::uint32_t index, std::uint64_t offset, std::uint32_t length, const ChunkHash& hash) override {
    // Chunk indexes must arrive from zero, with no gaps.
    EXPECT_EQ(index, chunks.size());
    chunks.emplace_back(offset, length);
    hashes.push_back(hash);
    return true;
  }
  bool OnSubBlock(std::uint32_t, std::uint32_t, std::uint64_t hash) override {
    subBlocks.push_back(hash);
    return true;
  }
};

std::string MapOf(const std::string& bytes) {
  // Fed in two uneven parts, a third and then the rest, so the map does not depend on a single
  // Feed; value() throws if Finish gives no map.
  auto builder = ChunkMapBuilder::For(bytes.size());
  builder->Feed(bytes.data(), bytes.size() / 3);
  builder->Feed(bytes.data() + bytes.size() / 3, bytes.size() - bytes.size() / 3);
  return builder->Finish().value();
}

TEST(ChunkMap, ReadsBackAsWrittenHoweverItArrives) {
  // 1 MiB of random bytes followed by 100000 copies of one byte.
  const std::string bytes = RandomBytes(1 << 20, 4) + std::string(100000, 'z');
  const Sha256Digest sha = *Sha256::Of(bytes);
  const std::string map = MapOf(bytes);
  EXPECT_LE(map.size(), MaxChunkMapSize(bytes.size()));
  // Splits the map at the start, after one byte, on either side of 64 and in the middle, so
  // records arrive cut at different places.
  for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{65}, map.size() / 2}) {
    MapRecorder sink;
    ChunkMapReader reader(bytes.size(), sha, sink);
    ASSERT_TRUE(reader.Feed(std::string_view(map).substr(0, split)));
    ASSERT_TRUE(reader.Feed(std::string_view(map).substr(split)));
    ASSERT_TRUE(reader.Finish()) << split;
    EXPECT_EQ(sink.header.fileSize, bytes.size());
    // Every chunk's hash and sub-blocks are those of its bytes, and the chunks cover the file.
    std::size_t subBlock = 0;
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < sink.chunks.size(); ++i) {
      const auto [offset, length] = sink.chunks[i];
      EXPECT_EQ(offset, covered);
      covered += length;
      const Sha256Digest chunkSha = *Sha256::Of(std::string_view(bytes).substr(offset, length));
      // Each chunk's hash is checked against the first 16 bytes of that chunk's SHA-256.
      EXPECT_EQ(0, std::memcmp(chunkSha.data(), sink.hashes[i].data(), 16));
      // Sub-blocks divide each chunk into kSubBlockSize pieces, the last one shorter, and their
      // hashes arrive in file order across all chunks.
      for (std::uint32_t at = 0; at < length; at += kSubBlockSize) {
        const std::uint32_t size = std::min(kSubBlockSize, length - at);
        EXPECT_EQ(sink.subBlocks.at(subBlock++), SubBlockHash(bytes.data() + offset + at, size));
      }
    }
    EXPECT_EQ(covered, bytes.size());
    EXPECT_EQ(subBlock, sink.subBlocks.size());
  }
  // A builder given the file's SHA-256 writes the same map without hashing the file whole.
  const auto known = ChunkMapBuilder::For(bytes.size(), sha);
  known->Feed(bytes.data(), bytes.size());
  // Must match the map built while hashing, byte for byte.
  EXPECT_EQ(known->Finish(), map);
}

TEST(ChunkMap, RefusesMapsThatDoNotDescribeTheFile) {
  const std::string bytes = RandomBytes(300000, 5);
  const Sha256Digest sha = *Sha256::Of(bytes);
  const std::string map = MapOf(bytes);
  // Overwrites bytes of the valid map starting at at and keeps its length, so each case differs
  // from a good map only where it is patched.
  const auto with = [&](std::size_t at, std::string_view patch) {
    std::string changed = map;
    changed.replace(at, patch.size(), patch);
    return changed;
  };
  // Four bytes, lowest first.
  const auto u32 = [](std::uint32_t value) {
    return std::string{static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 24)};
  };
  std::uint32_t firstLength = 0;
  // The first chunk length follows the header; its value is read here so one case can break the
  // sum by exactly one.
  std::memcpy(&firstLength, map.data() + kChunkMapHeaderSize, 4);
  struct Case {
    std::string name;
    std::string map;
    std::uint64_t size;
    ChunkMapError error;
  };
  // Each case is a valid map or size changed in one respect, and each must be refused with the
  // error it names.
  const Case cases[] = {
      {"not a map", with(0, "XCMAP"), bytes.size(), ChunkMapError::Malformed},
      {"another version", with(6, std::string("\x02\x00", 2)), bytes.size(), ChunkMapError::Malformed},
      {"another level", with(8, "\x01"), bytes.size(), ChunkMapError::Malformed},
      {"another file's SHA-256", with(24, "x"), bytes.size(), ChunkMapError::WrongFile},
      {"another file's size", map, bytes.size() + 1, ChunkMapError::WrongFile},
      {"more chunks than the size allows", with(56, u32(1000)), bytes.size(), ChunkMapError::BadChunks},
      {"a chunk below the minimum", with(kChunkMapHeaderSize, u32(100)), bytes.size(), ChunkMapError::BadChunks},
      {"a chunk past the maximum", with(kChunkMapHeaderSize, u32(70000)), bytes.size(), ChunkMapError::BadChunks},
      {"lengths that do not add up", with(kChunkMapHeaderSize, u32(firstLength + 1)), bytes.size(),
       ChunkMapError::BadChunks},
      {"bytes after the end", map + "x", bytes.size(), ChunkMapError::TooLarge},
      {"cut short", map.substr(0, map.size() - 1), bytes.size(), ChunkMapError::Unfinished},
      {"only a header", map.substr(0, kChunkMapHeaderSize), bytes.size(), ChunkMapError::Unfinished},
      {"empty", "", bytes.size(), ChunkMapError::Unfinished},
  };
  for (const Case& c : cases) {
    MapRecorder sink;
    ChunkMapReader reader(c.size, sha, sink);
    // Feed's result is ignored, because some maps fail while streaming and others only at Finish;
    // either way Finish must return false and Error must name the case's error.
    reader.Feed(c.map);
    EXPECT_FALSE(reader.Finish()) << c.name;
    EXPECT_EQ(reader.Error(), c.error) << c.name;
  }
  // A map past its size limit is refused as it streams, before it is whole.
  MapRecorder sink;
  ChunkMapReader reader(bytes.size(), sha, sink);
  // One byte past the limit makes Feed itself fail, before any Finish.
  EXPECT_FALSE(reader.Feed(std::string(MaxChunkMapSize(bytes.size()) + 1, '\0')));
  EXPECT_EQ(reader.Error(), ChunkMapError::TooLarge);
}

TEST(MapRequest, NamesTheMapByItsDigestInLowerCaseHex) {
  const Sha256Digest digest = *Sha256::Of("map");
  const std::string hex = Sha256ToHex(digest);
  EXPECT_EQ(MapRequestTarget("Alpha Beta", "Linux", digest),
            "/web/update.php?get=map&game=Alpha%20Beta&platform=Linux&map=" + hex);
  std::string upper = hex;
  // The upper-case spelling of the same digest must be refused, so each map has only one accepted
  // name.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    std::string map;
    bool hasPlatform;
    ScriptRequest::Kind kind;
  };
  const Case cases[] = {
      {hex, true, ScriptRequest::Kind::Map},
      {upper, true, ScriptRequest::Kind::Malformed},  // one map, one name
      {hex.substr(1), true, ScriptRequest::Kind::Malformed},
      {hex, false, ScriptRequest::Kind::Malformed},
  };
  for (const Case& c : cases) {
    ScriptQuery parameters;
    parameters.Add("get", "map");
    parameters.Add("game", "G");
    // Without a platform the request is malformed even when the map digest is valid.
    if (c.hasPlatform) parameters.Add("platform", "Linux");
    parameters.Add("map", c.map);
    const ScriptRequest request = parameters.Request();
    EXPECT_EQ(request.kind, c.kind) << c.map;
    if (request.kind == ScriptRequest::Kind::Map) {
      EXPECT_EQ(request.map, digest);
    }
  }
}

}  // namespace
