/*
 * Writes and reads the chunk map laid out in chunk_map.h. ChunkMapBuilder takes a file's bytes in
 * pieces, lets the content chunker find chunk ends, and hashes each chunk with SHA-256 and each
 * sub-block of a chunk with SubBlockHash; Finish then puts the header, the chunk entries and the
 * sub-block hashes together. ChunkMapReader takes a map in pieces and gathers one field at a time
 * in m_pending: the header, then one entry per chunk, then 8-byte sub-block hashes. It checks each
 * field against the expected file and its chunk rule and passes it to the sink. The first error
 * sticks, and Finish tells a whole map from one that ended early.
 */
#include "protocol/chunk_map.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kMagic[6] = {'K', 'C', 'M', 'A', 'P', '\0'};
constexpr std::uint16_t kVersion = 1;

// Writes the low `bytes` bytes of `value`, lowest first: 0x0102 over 2 bytes gives 0x02 then 0x01.
void PutLittle(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Walks from the last byte back to the first, so the first byte ends up lowest; this undoes
// PutLittle.
std::uint64_t GetLittle(const char* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(in[i]);
  return value;
}

}  // namespace

// Offsets: version at 6, level at 8, zeros at 9–15, size at 16, SHA-256 at 24–55, count at 56,
// zeros at 60–63. Padding that is not zero makes it no header.
std::optional<ChunkMapHeader> PeekChunkMapHeader(std::string_view bytes) {
  if (bytes.size() < kChunkMapHeaderSize) return std::nullopt;
  const char* in = bytes.data();
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0 || GetLittle(in + 6, 2) != kVersion) return std::nullopt;
  for (int i = 9; i < 16; ++i) {
    if (in[i] != 0) return std::nullopt;
  }
  for (int i = 60; i < 64; ++i) {
    if (in[i] != 0) return std::nullopt;
  }
  ChunkMapHeader header;
  header.rule.level = static_cast<std::uint8_t>(in[8]);
  header.fileSize = GetLittle(in + 16, 8);
  std::memcpy(header.fileSha256.data(), in + 24, 32);
  header.chunkCount = static_cast<std::uint32_t>(GetLittle(in + 56, 4));
  return header;
}

// Gives 0 for a size with no rule, so the reader refuses any byte of a map for it.
std::uint64_t MaxChunkMapSize(std::uint64_t fileSize) {
  ChunkRule rule;
  if (!ChunkRuleFor(fileSize, rule)) return 0;
  // Every chunk but the last is at least Minimum() long, so there are at most fileSize / Minimum()
  // + 1 chunks.
  const std::uint64_t chunks = std::min<std::uint64_t>(kMaxChunks, fileSize / rule.Minimum() + 1);
  // Each chunk adds at most one partial sub-block to the whole ones.
  return kChunkMapHeaderSize + chunks * kChunkEntrySize + (fileSize / kSubBlockSize + chunks) * 8;
}

std::unique_ptr<ChunkMapBuilder> ChunkMapBuilder::For(std::uint64_t fileSize, std::optional<Sha256Digest> knownSha256) {
  ChunkRule rule;
  if (!ChunkRuleFor(fileSize, rule)) return nullptr;
  std::unique_ptr<ChunkMapBuilder> builder(new ChunkMapBuilder(fileSize, rule));
  builder->m_known = knownSha256;
  return builder;
}

ChunkMapBuilder::ChunkMapBuilder(std::uint64_t fileSize, ChunkRule rule)
    : m_fileSize(fileSize), m_rule(rule), m_chunker(rule), m_chunk(std::make_unique<Sha256>()) {
  m_subBlock.reserve(kSubBlockSize);
  // A hasher that failed to set up marks the builder failed, so Finish gives nothing.
  if (!m_file.Ok() || !m_chunk->Ok()) m_failed = true;
}

void ChunkMapBuilder::Feed(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // m_fed counts even after a failure, so feeding past the announced size always fails.
  m_fed += size;
  if (m_fed > m_fileSize) m_failed = true;
  if (m_failed) return;
  // With a given SHA-256, the whole file is not hashed.
  if (!m_known) m_file.Update(bytes, size);
  while (size > 0) {
    // The `taken` bytes belong to the current chunk; AtBoundary then says whether the chunk ends
    // after them.
    const std::size_t taken = m_chunker.Scan(bytes, size);
    m_chunk->Update(bytes, taken);
    m_chunkLength += static_cast<std::uint32_t>(taken);
    // Sub-blocks start at the chunk's start.
    for (std::size_t done = 0; done < taken;) {
      // Fills the sub-block to kSubBlockSize and hashes it when full. EndChunk hashes a shorter
      // rest, so a sub-block never spans two chunks.
      const std::size_t room = kSubBlockSize - m_subBlock.size();
      const std::size_t part = std::min(room, taken - done);
      m_subBlock.append(reinterpret_cast<const char*>(bytes + done), part);
      done += part;
      if (m_subBlock.size() == kSubBlockSize) EndSubBlock();
    }
    if (m_chunker.AtBoundary()) EndChunk();
    bytes += taken;
    size -= taken;
  }
}

void ChunkMapBuilder::EndSubBlock() {
  PutLittle(m_subBlocks, SubBlockHash(m_subBlock.data(), m_subBlock.size()), 8);
  m_subBlock.clear();
}

void ChunkMapBuilder::EndChunk() {
  if (!m_subBlock.empty()) EndSubBlock();
  // FinishAndReset leaves the hasher ready for the next chunk.
  const std::optional<Sha256Digest> digest = m_chunk->FinishAndReset();
  if (!digest) {
    m_failed = true;
    return;
  }
  PutLittle(m_chunks, m_chunkLength, 4);
  m_chunks.append(reinterpret_cast<const char*>(digest->data()), sizeof(ChunkHash));
  m_chunkLength = 0;
  ++m_count;
}

std::optional<std::string> ChunkMapBuilder::Finish() {
  if (m_failed || m_fed != m_fileSize) return std::nullopt;
  // When the file ends right on a boundary, m_chunkLength is 0 and no empty chunk is added.
  if (m_chunkLength > 0) EndChunk();  // the last chunk ends with the file
  const std::optional<Sha256Digest> file = m_known ? m_known : m_file.Finish();
  if (m_failed || !file || m_count > kMaxChunks) return std::nullopt;
  // Fields go in the order PeekChunkMapHeader reads them.
  std::string map(kMagic, sizeof kMagic);
  PutLittle(map, kVersion, 2);
  map.push_back(static_cast<char>(m_rule.level));
  map.append(7, '\0');
  PutLittle(map, m_fileSize, 8);
  map.append(reinterpret_cast<const char*>(file->data()), file->size());
  PutLittle(map, m_count, 4);
  map.append(4, '\0');
  map += m_chunks;
  map += m_subBlocks;
  return map;
}

ChunkMapReader::ChunkMapReader(std::uint64_t fileSize, const Sha256Digest& fileSha256, ChunkMapSink& sink)
    : m_fileSize(fileSize), m_fileSha256(fileSha256), m_sink(sink) {}

// Keeps the first error and returns false, so callers can return it directly.
bool ChunkMapReader::Fail(ChunkMapError error) {
  if (m_error == ChunkMapError::None) m_error = error;
  return false;
}

bool ChunkMapReader::Feed(std::string_view bytes) {
  if (m_error != ChunkMapError::None) return false;
  m_received += bytes.size();
  if (m_received > MaxChunkMapSize(m_fileSize)) return Fail(ChunkMapError::TooLarge);
  while (!bytes.empty()) {
    if (m_done) return Fail(ChunkMapError::TooLarge);  // bytes past the last sub-block
    // Example: 30 bytes fed at the start stay pending and Feed returns true; a next 40 bytes
    // complete the 64-byte header with 34 and start the first entry with 6.
    const std::size_t field = !m_haveHeader                    ? kChunkMapHeaderSize
                              : m_chunksRead < m_header.chunkCount ? kChunkEntrySize
                                                                   : 8;
    const std::size_t take = std::min(field - m_pending.size(), bytes.size());
    m_pending.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (m_pending.size() < field) break;
    const bool going = !m_haveHeader ? TakeHeader() : m_chunksRead < m_header.chunkCount ? TakeChunk() : TakeSubBlock();
    m_pending.clear();
    if (!going) return false;
  }
  return true;
}

bool ChunkMapReader::TakeHeader() {
  const std::optional<ChunkMapHeader> header = PeekChunkMapHeader(m_pending);
  if (!header) return Fail(ChunkMapError::Malformed);
  m_header = *header;
  if (m_header.fileSize != m_fileSize || m_header.fileSha256 != m_fileSha256) return Fail(ChunkMapError::WrongFile);
  ChunkRule rule;
  if (!ChunkRuleFor(m_fileSize, rule) || !(rule == m_header.rule)) return Fail(ChunkMapError::Malformed);
  // Every chunk but the last has the minimum size; an empty file has none.
  const std::uint64_t most = m_fileSize == 0 ? 0 : (m_fileSize - 1) / rule.Minimum() + 1;
  const std::uint64_t least = (m_fileSize + rule.Maximum() - 1) / rule.Maximum();
  if (m_header.chunkCount > kMaxChunks || m_header.chunkCount > most || m_header.chunkCount < least) {
    return Fail(ChunkMapError::BadChunks);
  }
  m_haveHeader = true;
  m_lengths.reserve(static_cast<std::size_t>(m_header.chunkCount) * 4);
  if (!m_sink.OnHeader(m_header)) return Fail(ChunkMapError::Stopped);
  // With no chunks there are no sub-blocks either, so the map is whole after its header, and any
  // byte after it fails as TooLarge.
  m_done = m_header.chunkCount == 0;
  return true;
}

bool ChunkMapReader::TakeChunk() {
  const std::uint32_t length = static_cast<std::uint32_t>(GetLittle(m_pending.data(), 4));
  const bool last = m_chunksRead + 1 == m_header.chunkCount;
  // Checking length against m_fileSize - m_offset cannot wrap, since earlier chunks keep m_offset
  // within the file size; the last chunk must end exactly at it.
  if (length == 0 || length > m_header.rule.Maximum() || (!last && length < m_header.rule.Minimum()) ||
      length > m_fileSize - m_offset || (last && m_offset + length != m_fileSize)) {
    return Fail(ChunkMapError::BadChunks);
  }
  ChunkHash hash;
  std::memcpy(hash.data(), m_pending.data() + 4, hash.size());
  if (!m_sink.OnChunk(m_chunksRead, m_offset, length, hash)) return Fail(ChunkMapError::Stopped);
  // The length is kept so TakeSubBlock knows how many hashes the chunk has.
  m_lengths.append(m_pending.data(), 4);
  m_offset += length;
  ++m_chunksRead;
  return true;
}

bool ChunkMapReader::TakeSubBlock() {
  if (!m_sink.OnSubBlock(m_subChunk, m_subBlock, GetLittle(m_pending.data(), 8))) return Fail(ChunkMapError::Stopped);
  const std::uint32_t length = static_cast<std::uint32_t>(GetLittle(m_lengths.data() + 4 * std::size_t{m_subChunk}, 4));
  // After SubBlocksOf(length) hashes the reader moves to the next chunk's sub-blocks; after the
  // last chunk's, the map is done.
  if (++m_subBlock == SubBlocksOf(length)) {
    m_subBlock = 0;
    if (++m_subChunk == m_header.chunkCount) m_done = true;
  }
  return true;
}

bool ChunkMapReader::Finish() {
  if (m_error != ChunkMapError::None) return false;
  // Unfinished when the last sub-block never came or a field was left partly read.
  if (!m_done || !m_pending.empty()) return Fail(ChunkMapError::Unfinished);
  return true;
}
