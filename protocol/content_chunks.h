#pragma once
// Content-defined chunks of a file. Where a chunk ends depends only on the bytes since its start (a
// gear hash of the last 64 bytes, looked at once the chunk has its minimum size), so bytes inserted
// or overwritten move the boundaries near them and no others. update-server cuts every large file of
// a release by this rule into a chunk map (protocol/chunk_map.h); a client cuts the bytes it already
// has by the same rule and keeps the chunks the map names.
#include <array>
#include <cstddef>
#include <cstdint>

// No map has more chunks than this: larger files are cut into larger chunks.
inline constexpr std::uint32_t kMaxChunks = 1u << 18;
// Chunks are compared again in sub-blocks of this size from their start (the last one shorter), so
// that a few bytes overwritten in a chunk cost only the sub-blocks around them.
inline constexpr std::uint32_t kSubBlockSize = 4096;
// Level 0 cuts chunks of 4 KiB to 64 KiB, about 16 KiB on average; each level doubles all three.
inline constexpr std::uint8_t kMaxChunkLevel = 12;

struct ChunkRule {
  std::uint8_t level = 0;
  std::uint32_t Minimum() const { return 4096u << level; }
  std::uint32_t Average() const { return 16384u << level; }
  std::uint32_t Maximum() const { return 65536u << level; }
  bool operator==(const ChunkRule&) const = default;
};

// The rule for a file of `size` bytes: the lowest level whose chunks cannot number more than
// kMaxChunks (every chunk but the last has at least the minimum size). Nothing past the highest level.
bool ChunkRuleFor(std::uint64_t size, ChunkRule& rule);

// Finds the boundaries in bytes that arrive in pieces of any size.
class ContentChunker {
 public:
  explicit ContentChunker(ChunkRule rule);

  // How many of the `size` bytes belong to the current chunk: all of them while it goes on, or up
  // to and including its last byte, after which AtBoundary() is true and the next call starts the
  // next chunk.
  std::size_t Scan(const std::uint8_t* data, std::size_t size);
  bool AtBoundary() const { return m_atBoundary; }
  // Bytes of the current chunk so far.
  std::uint32_t Length() const { return m_length; }

 private:
  std::uint32_t m_minimum;
  std::uint32_t m_average;
  std::uint32_t m_maximum;
  std::uint64_t m_hardMask;  // before the average size: boundaries are rarer
  std::uint64_t m_easyMask;  // after it: more frequent, so chunks stay near the average
  std::uint64_t m_gear = 0;
  std::uint32_t m_length = 0;
  bool m_atBoundary = false;
};

// A chunk's strong hash: the first 16 bytes of its SHA-256.
using ChunkHash = std::array<std::uint8_t, 16>;
// A sub-block's fast hash (XXH3, 64 bits): only a hint where bytes may be found, confirmed by the
// chunk's strong hash or the whole file's SHA-256 before anything is placed.
std::uint64_t SubBlockHash(const void* data, std::size_t size);
// A chunk's fast fingerprint: one hash of its sub-blocks' hashes, in order. Equal bytes give equal
// fingerprints; equal fingerprints only say where bytes may be found, like the sub-block hashes.
std::uint64_t SubBlocksFingerprint(const std::uint64_t* hashes, std::size_t count);
// Sub-blocks of a chunk of `length` bytes.
inline std::uint32_t SubBlocksOf(std::uint32_t length) { return (length + kSubBlockSize - 1) / kSubBlockSize; }
