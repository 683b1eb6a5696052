#include "engine/delta_assembly.h"

#include <algorithm>
#include <memory>

#include "engine/read_fully.h"

namespace {

constexpr std::uint64_t kProgressEvery = 1u << 20;

class Assembler {
 public:
  Assembler(const DeltaPlan& plan, InputFile& local, RangeFetcher& fetcher)
      : m_plan(plan), m_local(local), m_fetcher(fetcher) {
    std::uint32_t start = 0;
    for (const std::uint32_t size : plan.requestSizes) {
      m_requestStarts.push_back(start);
      start += size;
    }
    // Chunks copied whole matched by strong hash when the plan was made; hashing them again is
    // needed only when the local file may have changed since.
    FileIdentity now;
    m_checkCopies = !plan.localIdentity || !local.Identity(now) || !(now == *plan.localIdentity);
  }

  DeltaAssemblyResult Run(FileDestination& destination, const DeltaProgress& progress) {
    if (destination.Position() > m_plan.fileSize) destination.StartAgain();
    if (!destination.IsOpen() && !destination.Create()) return Finish(DeltaOutcome::LocalFailure);
    std::uint32_t largest = 0;
    for (const DeltaChunk& chunk : m_plan.chunks) largest = std::max(largest, chunk.length);
    m_buffer = std::make_unique<char[]>(largest);
    // The first chunk not wholly written yet.
    const std::uint64_t position = destination.Position();
    auto chunk = std::upper_bound(m_plan.chunks.begin(), m_plan.chunks.end(), position,
                                  [](std::uint64_t value, const DeltaChunk& c) { return value < c.target + c.length; });
    std::uint64_t told = 0;
    for (; chunk != m_plan.chunks.end(); ++chunk) {
      if (progress && destination.Position() - told >= kProgressEvery) {
        told = destination.Position();
        if (!progress(told)) return Finish(DeltaOutcome::Stopped);
      }
      const std::uint32_t index = static_cast<std::uint32_t>(chunk - m_plan.chunks.begin());
      const std::optional<DeltaOutcome> failed = Build(index);
      if (failed) return Finish(*failed);
      // Of a chunk written in part before, only the rest is added.
      const std::uint64_t skip = position > chunk->target ? position - chunk->target : 0;
      if (!destination.Append(m_buffer.get() + skip, chunk->length - skip)) return Finish(DeltaOutcome::LocalFailure);
    }
    if (progress) progress(destination.Position());
    return Finish(DeltaOutcome::Assembled);
  }

 private:
  DeltaAssemblyResult Finish(DeltaOutcome outcome) {
    m_result.outcome = outcome;
    return m_result;
  }

  // Chunk `index`'s bytes in the buffer, checked.
  std::optional<DeltaOutcome> Build(std::uint32_t index) {
    const DeltaChunk& chunk = m_plan.chunks[index];
    const std::uint32_t end =
        index + 1 < m_plan.chunks.size() ? m_plan.chunks[index + 1].firstPiece : static_cast<std::uint32_t>(m_plan.pieces.size());
    bool copied = true;  // one piece copied whole
    bool good = true;
    std::uint64_t reused = 0;
    for (std::uint32_t p = chunk.firstPiece; p < end && good; ++p) {
      const DeltaPiece& piece = m_plan.pieces[p];
      char* into = m_buffer.get() + (piece.target - chunk.target);
      if (piece.fetch) {
        copied = false;
        if (!ReadFetched(piece.target, into, piece.length)) return DeltaOutcome::FetchFailed;
      } else {
        if (piece.length != chunk.length) copied = false;
        // A local file that cannot be read as planned is a chunk to fetch.
        good = m_local.Seek(piece.local) && ReadFully(m_local, into, piece.length);
        if (good) reused += piece.length;
      }
    }
    if (good && ((copied && !m_checkCopies) || Matches(chunk))) {
      m_result.reusedBytes += reused;
      return std::nullopt;
    }
    // The hints were wrong, or the local file changed: the chunk comes whole from the server.
    ++m_result.chunksRefetched;
    m_openRequest = kNone;
    if (!Begin({DeltaRange{chunk.target, chunk.length}})) return DeltaOutcome::FetchFailed;
    if (!Read(chunk.target, m_buffer.get(), chunk.length)) return DeltaOutcome::FetchFailed;
    if (!Matches(chunk)) return DeltaOutcome::BadBytes;
    return std::nullopt;
  }

  bool Matches(const DeltaChunk& chunk) {
    m_sha.Update(m_buffer.get(), chunk.length);
    const std::optional<Sha256Digest> digest = m_sha.FinishAndReset();
    return digest && std::equal(chunk.hash.begin(), chunk.hash.end(), digest->begin());
  }

  // Bytes of a fetched piece, from the request that holds its range (sent when not open yet, or
  // sent again from this range on when the last one was left).
  bool ReadFetched(std::uint64_t offset, char* data, std::uint32_t size) {
    const std::uint32_t range = m_plan.RangeOfPiece(offset);
    if (range >= m_plan.ranges.size()) return false;
    const auto after = std::upper_bound(m_requestStarts.begin(), m_requestStarts.end(), range);
    const std::uint32_t request = static_cast<std::uint32_t>(after - m_requestStarts.begin()) - 1;
    if (request != m_openRequest || offset < m_readEnd) {
      const std::uint32_t last = m_requestStarts[request] + m_plan.requestSizes[request];
      std::vector<DeltaRange> ranges(m_plan.ranges.begin() + range, m_plan.ranges.begin() + last);
      ranges.front() = DeltaRange{offset, ranges.front().End() - offset};
      if (!Begin(ranges)) return false;
      m_openRequest = request;
    }
    return Read(offset, data, size);
  }

  bool Begin(const std::vector<DeltaRange>& ranges) {
    ++m_result.requests;
    m_readEnd = 0;
    return m_fetcher.Begin(ranges);
  }

  bool Read(std::uint64_t offset, char* data, std::uint32_t size) {
    if (!m_fetcher.Read(offset, data, size)) return false;
    m_readEnd = offset + size;
    m_result.fetchedBytes += size;
    return true;
  }

  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  const DeltaPlan& m_plan;
  InputFile& m_local;
  RangeFetcher& m_fetcher;
  std::vector<std::uint32_t> m_requestStarts;  // the first range of each request
  std::unique_ptr<char[]> m_buffer;            // the chunk being built
  Sha256 m_sha;
  bool m_checkCopies = true;
  std::uint32_t m_openRequest = kNone;
  std::uint64_t m_readEnd = 0;  // of the open request's last read
  DeltaAssemblyResult m_result;
};

}  // namespace

DeltaAssemblyResult AssembleDelta(const DeltaPlan& plan, InputFile& local, RangeFetcher& fetcher,
                                  FileDestination& destination, const DeltaProgress& progress) {
  return Assembler(plan, local, fetcher).Run(destination, progress);
}
