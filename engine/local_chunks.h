#pragma once
// The bytes a player already has (an old release of a file, a damaged copy, a kept partial
// download), cut by a chunk map's rule, so that the map's chunks can be found among them. Small by
// design: a 5 GiB file holds a few MiB here, and sub-blocks are indexed only for the chunks the map
// did not find whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/files.h"
#include "protocol/content_chunks.h"

struct LocalChunk {
  std::uint64_t offset = 0;
  std::uint64_t fingerprint = 0;  // SubBlocksFingerprint of its sub-blocks
  std::uint32_t length = 0;
  bool used = false;  // some chunk of the map is this one
};

// The chunks of a local file, looked up by length and fast fingerprint. Not hashed strongly: the
// bytes copied on a fingerprint's word are checked by the new file's SHA-256, which is computed
// anyway, and a file that fails it is fetched whole.
class LocalChunks {
 public:
  // Cuts `file` from its start to its end by `rule`, or to the end of its kMaxChunks-th chunk;
  // nothing when it cannot be read, or when `going` (told the bytes cut so far, every MiB)
  // says to stop.
  static std::optional<LocalChunks> Cut(InputFile& file, ChunkRule rule,
                                        const std::function<bool(std::uint64_t)>& going = {});

  // A chunk of this fingerprint and length, marked used; nullptr when there is none.
  const LocalChunk* Use(std::uint64_t fingerprint, std::uint32_t length);
  const std::vector<LocalChunk>& Chunks() const { return m_chunks; }
  std::uint64_t Size() const { return m_size; }

 private:
  std::vector<LocalChunk> m_chunks;  // by fingerprint, then offset
  std::uint64_t m_size = 0;
};

// The 4 KiB sub-blocks (from each chunk's start) of the local chunks no map chunk used, by fast
// hash. A match is only a hint: the chunk it goes into is checked by its strong hash.
class LocalSubBlocks {
 public:
  // At most this many sub-blocks are indexed (8 MiB): past it the local bytes have little in
  // common with the new file anyway.
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 19;

  // Reads the unused chunks of `chunks` from `file`; false when it cannot be read.
  bool Build(InputFile& file, const LocalChunks& chunks);
  // Where a local sub-block of this hash and length starts.
  std::optional<std::uint64_t> Find(std::uint64_t hash, std::uint32_t length) const;

 private:
  struct Entry {
    std::uint64_t hash;
    std::uint64_t place;  // offset << 13 | length (at most 4096)
  };
  std::vector<Entry> m_entries;  // by hash
};
