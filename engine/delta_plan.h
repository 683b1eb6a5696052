#pragma once
// How a new file is built from bytes the player already has plus ranges of the new file: its chunk
// map (protocol/chunk_map.h), read as a stream, matched against the local bytes cut by the same
// rule. Whole chunks are found by length and the fingerprint of their 4 KiB sub-blocks' fast hashes
// (so the local bytes are never hashed strongly: the new file's SHA-256 stands in for the chunks
// copied whole); the rest of a chunk by its sub-blocks near the chunks found whole or among the
// local chunks the map did not use; what is still missing is fetched, in coalesced ranges grouped
// into a few multi-range requests. Pure of the network: the plan only says what to copy and fetch.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "data/sha256.h"
#include "protocol/chunk_map.h"

// Fetched ranges closer than this are joined: a few bytes more on the line cost less than a range,
// but a whole sub-block copied is worth one.
inline constexpr std::uint64_t kDeltaJoinGap = 4096;
// Ranges asked for in one request.
inline constexpr std::size_t kDeltaRangesPerRequest = 32;
// Past this share of the file to fetch, the whole file is simpler and hardly dearer.
inline constexpr double kDeltaMostWorthFetching = 0.6;

// A stretch of the new file, by offset and length (the wire's ByteRange names its last byte).
struct DeltaRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t End() const { return offset + length; }
  bool operator==(const DeltaRange&) const = default;
};

// A stretch of a chunk: copied from the local file at `local`, or fetched.
struct DeltaPiece {
  std::uint64_t target = 0;
  std::uint64_t local = 0;
  std::uint32_t length = 0;
  bool fetch = false;
};

// One chunk of the new file; its pieces run from `firstPiece` to the next chunk's.
struct DeltaChunk {
  std::uint64_t target = 0;
  std::uint32_t length = 0;
  std::uint32_t firstPiece = 0;
  ChunkHash hash{};
};

struct DeltaPlan {
  std::uint64_t fileSize = 0;
  std::vector<DeltaChunk> chunks;
  std::vector<DeltaPiece> pieces;
  // The fetched pieces coalesced, in order, and how many of them each request asks for.
  std::vector<DeltaRange> ranges;
  std::vector<std::uint32_t> requestSizes;
  std::uint64_t reuseBytes = 0;  // copied from the local file
  std::uint64_t fetchBytes = 0;  // on the line: the ranges, joined gaps included
  // The local file as it was cut: while it stays so, chunks copied whole need no second hashing.
  std::optional<FileIdentity> localIdentity;

  // Fetching this little is worth the delta step; otherwise the whole file.
  bool WorthIt() const {
    return static_cast<double>(fetchBytes) <= kDeltaMostWorthFetching * static_cast<double>(fileSize);
  }
  std::uint32_t RangeOfPiece(std::uint64_t target) const;  // the range holding a fetched byte
};

// Told the bytes handled so far (of the local file while it is cut, of the new file while it is
// written), about every MiB; false stops the work (Abort).
using DeltaProgress = std::function<bool(std::uint64_t bytes)>;

enum class DeltaPlanError {
  None,
  Stopped,          // the progress callback said to stop
  LocalUnreadable,  // the local bytes could not be read or hashed
  BadMap,           // the map is not one (ChunkMapError says how)
};

struct DeltaPlanResult {
  DeltaPlanError error = DeltaPlanError::None;
  ChunkMapError mapError = ChunkMapError::None;
  std::optional<DeltaPlan> plan;
};

// Reads a map that arrives in pieces and plans the new file (`fileSize` bytes, `fileSha256`, as
// the listing names it) from `local`, which stays open and unchanged while this lives.
class DeltaPlanner {
 public:
  DeltaPlanner(std::uint64_t fileSize, const Sha256Digest& fileSha256, InputFile& local, DeltaProgress progress = {});
  ~DeltaPlanner();
  DeltaPlanner(const DeltaPlanner&) = delete;
  DeltaPlanner& operator=(const DeltaPlanner&) = delete;

  // Cuts the local file now, by the rule the map of a file of this size has, rather than once the
  // map's header arrives: a map reply is then not left unread while a large file is cut. False
  // when it cannot be read or the progress callback stopped it; Finish then says which.
  bool CutAhead();
  // False once the map or the local file has failed; Finish then says why.
  bool Feed(std::string_view mapBytes);
  DeltaPlanResult Finish();

 private:
  class Sink;
  const std::uint64_t m_fileSize;
  std::unique_ptr<Sink> m_sink;
  ChunkMapReader m_reader;
};

// A whole map at once.
DeltaPlanResult PlanDelta(std::uint64_t fileSize, const Sha256Digest& fileSha256, std::string_view map,
                          InputFile& local, DeltaProgress progress = {});
