/*
 * Indexes a local file's content so a new version can reuse bytes it already has. Cut reads the
 * file once, lets ContentChunker pick chunk boundaries, and lets SubBlocks hash each chunk's
 * fixed-size sub-blocks into one fingerprint; it then sorts the chunks by fingerprint for binary
 * search. Use claims a chunk by fingerprint and length and marks it used. LocalSubBlocks::Build
 * has to come after those claims: it rereads only the chunks never used and indexes their
 * sub-blocks by hash for Find.
 */
#include "engine/local_chunks.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "engine/read_fully.h"

namespace {

constexpr std::size_t kReadSize = 1u << 20;

// The offset tie-break keeps chunks with equal fingerprints in file order, so Use returns the
// earliest one of the asked length.
bool ByFingerprint(const LocalChunk& a, const LocalChunk& b) {
  return a.fingerprint != b.fingerprint ? a.fingerprint < b.fingerprint : a.offset < b.offset;
}

// The sub-block hashes of the chunk being cut, from bytes that arrive in pieces of any size.
class SubBlocks {
 public:
  void Take(const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
      // With nothing pending and a whole sub-block in hand, the sub-block is hashed in place
      // without a copy; otherwise bytes gather in m_part until it fills.
      if (m_partLength == 0 && size >= kSubBlockSize) {
        m_hashes.push_back(SubBlockHash(bytes, kSubBlockSize));
        bytes += kSubBlockSize;
        size -= kSubBlockSize;
        continue;
      }
      // A sub-block split between two reads, or the chunk's last bytes so far.
      const std::size_t part = std::min<std::size_t>(kSubBlockSize - m_partLength, size);
      std::copy_n(bytes, part, m_part.begin() + m_partLength);
      m_partLength += part;
      bytes += part;
      size -= part;
      if (m_partLength == kSubBlockSize) {
        m_hashes.push_back(SubBlockHash(m_part.data(), kSubBlockSize));
        m_partLength = 0;
      }
    }
  }

  // The chunk's fingerprint; the next chunk starts.
  std::uint64_t End() {
    // A short tail becomes a last, shorter sub-block, so a chunk whose length is not a multiple of
    // kSubBlockSize still counts all of its bytes.
    if (m_partLength > 0) m_hashes.push_back(SubBlockHash(m_part.data(), m_partLength));
    const std::uint64_t fingerprint = SubBlocksFingerprint(m_hashes.data(), m_hashes.size());
    m_hashes.clear();
    m_partLength = 0;
    return fingerprint;
  }

 private:
  std::vector<std::uint64_t> m_hashes;
  std::array<std::uint8_t, kSubBlockSize> m_part{};
  std::size_t m_partLength = 0;
};

}  // namespace

std::optional<LocalChunks> LocalChunks::Cut(InputFile& file, ChunkRule rule,
                                            const std::function<bool(std::uint64_t)>& going) {
  LocalChunks local;
  SubBlocks chunk;
  if (!file.Seek(0)) return std::nullopt;
  ContentChunker chunker(rule);
  const auto buffer = std::make_unique<std::uint8_t[]>(kReadSize);
  std::uint64_t start = 0;  // of the current chunk
  // Closes the chunk running from start to at, then moves start to at, so the chunks cover the
  // file without gaps.
  const auto end = [&](std::uint64_t at) {
    LocalChunk entry;
    entry.offset = start;
    entry.length = static_cast<std::uint32_t>(at - start);
    entry.fingerprint = chunk.End();
    local.m_chunks.push_back(entry);
    start = at;
  };
  // A local file far larger than the new one (a wrong file, a foreign one) is cut only as far as
  // a map can reach, so the index stays small.
  while (local.m_chunks.size() < kMaxChunks) {
    // going gets the bytes cut so far, and false abandons the whole index. The chunk cap is tested
    // only between reads, so one read can push the count past kMaxChunks.
    if (going && !going(local.m_size)) return std::nullopt;
    const std::int64_t got = file.Read(buffer.get(), kReadSize);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    const std::uint8_t* bytes = buffer.get();
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0) {
      const std::size_t taken = chunker.Scan(bytes, left);
      chunk.Take(bytes, taken);
      local.m_size += taken;
      // Scan returns how many bytes belong to the current chunk, so a boundary falls at the end of
      // taken and the chunk ends at the running size.
      if (chunker.AtBoundary()) end(local.m_size);
      bytes += taken;
      left -= taken;
    }
  }
  // The bytes after the last boundary form a final chunk; an empty file gives no chunks.
  if (local.m_size > start) end(local.m_size);
  std::sort(local.m_chunks.begin(), local.m_chunks.end(), ByFingerprint);
  return local;
}

// Chunks already marked used are not skipped, so the same chunk can be returned to several
// callers.
const LocalChunk* LocalChunks::Use(std::uint64_t fingerprint, std::uint32_t length) {
  auto at = std::lower_bound(m_chunks.begin(), m_chunks.end(), fingerprint,
                             [](const LocalChunk& chunk, std::uint64_t value) { return chunk.fingerprint < value; });
  for (; at != m_chunks.end() && at->fingerprint == fingerprint; ++at) {
    if (at->length == length) {
      at->used = true;
      return &*at;
    }
  }
  return nullptr;
}

bool LocalSubBlocks::Build(InputFile& file, const LocalChunks& chunks) {
  m_entries.clear();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> unused;
  for (const LocalChunk& chunk : chunks.Chunks()) {
    if (!chunk.used) unused.emplace_back(chunk.offset, chunk.length);
  }
  std::sort(unused.begin(), unused.end());
  const auto buffer = std::make_unique<char[]>(kReadSize);
  // All ones matches no real offset, so the first chunk always seeks. A chunk that starts right
  // where the last one ended is read on without a seek.
  std::uint64_t position = ~std::uint64_t{0};  // where the file will be read next
  for (const auto& [offset, length] : unused) {
    if (m_entries.size() >= kMaxEntries) break;
    // A failed seek or read fails the whole build, leaving whatever entries were already pushed.
    if (offset != position && !file.Seek(offset)) return false;
    position = offset;
    for (std::uint32_t done = 0; done < length && m_entries.size() < kMaxEntries;) {
      // Whole sub-blocks of the chunk per read: the buffer is a multiple of their size.
      const std::size_t part = std::min<std::size_t>(kReadSize, length - done);
      if (!ReadFully(file, buffer.get(), part)) return false;
      for (std::size_t at = 0; at < part && m_entries.size() < kMaxEntries; at += kSubBlockSize) {
        const std::size_t size = std::min<std::size_t>(kSubBlockSize, part - at);
        // The place packs the sub-block's file offset above 13 low bits that hold its size; the
        // last sub-block of a chunk may be shorter.
        m_entries.push_back(Entry{SubBlockHash(buffer.get() + at, size), (position + at) << 13 | size});
      }
      done += static_cast<std::uint32_t>(part);
      position += part;
    }
  }
  // Sorting by hash and then by place makes Find return the lowest offset among entries with an
  // equal hash and size.
  std::sort(m_entries.begin(), m_entries.end(),
            [](const Entry& a, const Entry& b) { return a.hash != b.hash ? a.hash < b.hash : a.place < b.place; });
  return true;
}

std::optional<std::uint64_t> LocalSubBlocks::Find(std::uint64_t hash, std::uint32_t length) const {
  auto at = std::lower_bound(m_entries.begin(), m_entries.end(), hash,
                             [](const Entry& entry, std::uint64_t value) { return entry.hash < value; });
  for (; at != m_entries.end() && at->hash == hash; ++at) {
    // The low 13 bits must equal the asked length, and shifting them off gives back the offset.
    if ((at->place & 0x1FFF) == length) return at->place >> 13;
  }
  return std::nullopt;
}
