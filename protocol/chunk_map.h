#pragma once
// A file's chunk map: what a client needs to build the file from bytes it already has plus ranges
// of the file fetched from the server. Binary, little-endian, written once by update-server (or
// export/sign) and named in the file's listing line by its SHA-256 (`map=` of the open form), so a
// signed listing authenticates the map and, through it, every chunk.
//
//   header     "KCMAP\0" version u16 (1), level u8, 7 zero bytes, file size u64, file SHA-256 [32],
//              chunk count u32, 4 zero bytes                                          (64 bytes)
//   chunks     chunk count times: length u32, strong hash [16]                        (20 bytes each)
//   sub-blocks for each chunk in order, SubBlocksOf(length) fast hashes u64          (8 bytes each)
//
// The chunks are the file's content-defined chunks by the rule of its size (ChunkRuleFor): their
// lengths add up to the file's size, every one but the last is within the rule's minimum and
// maximum. A reader checks all of it and reads the sub-blocks as a stream, never holding them whole.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data/sha256.h"
#include "protocol/content_chunks.h"

inline constexpr std::size_t kChunkMapHeaderSize = 64;
inline constexpr std::size_t kChunkEntrySize = 20;

struct ChunkMapHeader {
  ChunkRule rule;
  std::uint64_t fileSize = 0;
  Sha256Digest fileSha256{};
  std::uint32_t chunkCount = 0;
};

// The header at the start of `bytes` (at least kChunkMapHeaderSize of them) as it stands, not held
// against any file (ChunkMapReader does that); nothing when it is no header of this version.
std::optional<ChunkMapHeader> PeekChunkMapHeader(std::string_view bytes);

// The exact size of a map for a file of `fileSize` bytes with `chunkCount` chunks is not known
// before the chunks are; this bounds it, for a reader that must refuse a map past its size.
std::uint64_t MaxChunkMapSize(std::uint64_t fileSize);

// Cuts a file's bytes, given in pieces, into its map.
class ChunkMapBuilder {
 public:
  // False when a file of this size cannot have a map (past the highest chunk level). A SHA-256 the
  // caller already holds for exactly these bytes is written as it is, and the bytes are not hashed
  // whole a second time.
  static std::unique_ptr<ChunkMapBuilder> For(std::uint64_t fileSize,
                                              std::optional<Sha256Digest> knownSha256 = std::nullopt);

  void Feed(const void* data, std::size_t size);
  // The map, once exactly the announced size has been fed; nothing otherwise, or when the crypto
  // library fails.
  std::optional<std::string> Finish();

 private:
  explicit ChunkMapBuilder(std::uint64_t fileSize, ChunkRule rule);
  void EndChunk();
  void EndSubBlock();

  std::uint64_t m_fileSize;
  ChunkRule m_rule;
  ContentChunker m_chunker;
  Sha256 m_file;
  std::optional<Sha256Digest> m_known;  // the file's SHA-256 given, not computed
  std::unique_ptr<Sha256> m_chunk;
  std::string m_chunks;     // the chunk entries so far
  std::string m_subBlocks;  // the sub-block hashes so far
  std::string m_subBlock;   // the current sub-block's bytes
  std::uint32_t m_chunkLength = 0;
  std::uint32_t m_count = 0;
  std::uint64_t m_fed = 0;
  bool m_failed = false;
};

// What a reader finds, in the order of the map.
class ChunkMapSink {
 public:
  virtual ~ChunkMapSink() = default;
  virtual bool OnHeader(const ChunkMapHeader& header) = 0;
  // Chunk `index` starts at `offset` of the file.
  virtual bool OnChunk(std::uint32_t index, std::uint64_t offset, std::uint32_t length, const ChunkHash& hash) = 0;
  // Sub-block `subBlock` of chunk `index`, once every chunk has been read.
  virtual bool OnSubBlock(std::uint32_t index, std::uint32_t subBlock, std::uint64_t hash) = 0;
};

enum class ChunkMapError {
  None,
  Malformed,     // not a map, another version, or fields that break the format
  WrongFile,     // a map of another size or SHA-256 than the file it was fetched for
  BadChunks,     // lengths that do not add up to the size, or break the rule
  TooLarge,      // more bytes than the map can have
  Stopped,       // the sink asked to stop
  Unfinished,    // the map ended early
};

// Reads a map that arrives in pieces; `expected` is the file the listing names (its size and
// SHA-256), which the map must describe.
class ChunkMapReader {
 public:
  ChunkMapReader(std::uint64_t fileSize, const Sha256Digest& fileSha256, ChunkMapSink& sink);

  bool Feed(std::string_view bytes);
  // The map has ended: true when it was whole and nothing followed it.
  bool Finish();
  ChunkMapError Error() const { return m_error; }

 private:
  bool Fail(ChunkMapError error);
  bool TakeHeader();
  bool TakeChunk();
  bool TakeSubBlock();

  const std::uint64_t m_fileSize;
  const Sha256Digest m_fileSha256;
  ChunkMapSink& m_sink;
  ChunkMapError m_error = ChunkMapError::None;
  std::string m_pending;  // bytes of the current field not complete yet
  ChunkMapHeader m_header;
  bool m_haveHeader = false;
  std::uint32_t m_chunksRead = 0;
  std::uint64_t m_offset = 0;  // of the next chunk
  std::string m_lengths;       // the chunk lengths, 4 bytes each, for the sub-block counts
  std::uint32_t m_subChunk = 0;     // the chunk whose sub-blocks are being read
  std::uint32_t m_subBlock = 0;     // the next sub-block of it
  std::uint64_t m_received = 0;
  bool m_done = false;
};
