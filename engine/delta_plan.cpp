#include "engine/delta_plan.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/local_chunks.h"
#include "engine/read_fully.h"

namespace {

constexpr std::uint64_t kNotLocal = ~std::uint64_t{0};
// Chunks looked ahead for one found whole, to place a chunk that was not.
constexpr std::uint32_t kAnchorReach = 4;
// Sub-block hashes held for the chunks not found whole (4 MiB, 2 GiB of such chunks): past it
// the local bytes have little in common with the new file anyway.
constexpr std::size_t kMostHeld = std::size_t{1} << 19;

}  // namespace

std::uint32_t DeltaPlan::RangeOfPiece(std::uint64_t target) const {
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), target,
                                      [](std::uint64_t value, const DeltaRange& range) { return value < range.offset; });
  return static_cast<std::uint32_t>(after - ranges.begin()) - 1;
}

// Turns what the map reader finds into the plan. Chunks found whole are known as soon as the chunk
// entries are read; the pieces are laid down in the file's order while the sub-blocks stream by.
class DeltaPlanner::Sink : public ChunkMapSink {
 public:
  Sink(InputFile& local, DeltaProgress progress) : m_file(local), m_progress(std::move(progress)) {}

  // Cuts the local file by `rule`; false when it could not.
  bool Cut(ChunkRule rule) {
    // Taken before the cut: a file changed while it is read shows as changed.
    if (FileIdentity identity; m_file.Identity(identity)) m_plan.localIdentity = identity;
    bool stopped = false;
    m_local = LocalChunks::Cut(m_file, rule, [&](std::uint64_t bytes) {
      stopped = m_progress && !m_progress(bytes);
      return !stopped;
    });
    if (!m_local) {
      m_stopped = stopped;
      return Fail();
    }
    return true;
  }

  bool OnHeader(const ChunkMapHeader& header) override {
    // The reader has checked that the header's rule is the one of the file's size, by which a
    // cut ahead was made.
    if (!m_local && !Cut(header.rule)) return false;
    m_plan.fileSize = header.fileSize;
    m_plan.chunks.reserve(header.chunkCount);
    m_localOf.reserve(header.chunkCount);
    return true;
  }

  bool OnChunk(std::uint32_t, std::uint64_t offset, std::uint32_t length, const ChunkHash& hash) override {
    DeltaChunk chunk;
    chunk.target = offset;
    chunk.length = length;
    chunk.hash = hash;
    m_plan.chunks.push_back(chunk);
    m_localOf.push_back(kNotLocal);
    return true;
  }

  // Chunks are found whole by their sub-blocks' fingerprint, known once the last of them is read.
  // Where the rest of a chunk not found whole lies is worked out only once every chunk found whole
  // is known (Finish), so its sub-block hashes are held until then.
  bool OnSubBlock(std::uint32_t index, std::uint32_t subBlock, std::uint64_t hash) override {
    if (subBlock == 0) m_chunkStart = m_held.size();
    m_held.push_back(hash);
    const DeltaChunk& chunk = m_plan.chunks[index];
    if (subBlock + 1 < SubBlocksOf(chunk.length)) return true;
    const std::size_t count = m_held.size() - m_chunkStart;
    const LocalChunk* found = m_local->Use(SubBlocksFingerprint(m_held.data() + m_chunkStart, count), chunk.length);
    if (found) m_localOf[index] = found->offset;
    if (found || !m_holding || m_held.size() > kMostHeld) {
      m_held.resize(m_chunkStart);
      // Past the bound, the chunks not found whole are fetched whole, and so are all after them:
      // the held ones stay those of the first chunks not found whole.
      if (!found) m_holding = false;
    }
    return true;
  }

  DeltaPlanResult Finish() {
    DeltaPlanResult result;
    std::size_t held = 0;
    for (std::uint32_t index = 0; index < m_plan.chunks.size(); ++index) {
      const DeltaChunk& chunk = m_plan.chunks[index];
      Open(index);
      if (m_localOf[index] != kNotLocal) continue;
      const std::uint32_t subBlocks = SubBlocksOf(chunk.length);
      if (held + subBlocks > m_held.size()) {
        Add(chunk, chunk.target, kNotLocal, chunk.length);
        continue;
      }
      for (std::uint32_t subBlock = 0; subBlock < subBlocks; ++subBlock) {
        if (!PlaceSubBlock(index, subBlock, m_held[held++])) {
          result.error = m_stopped ? DeltaPlanError::Stopped : DeltaPlanError::LocalUnreadable;
          return result;
        }
      }
    }
    m_held = {};
    m_localOf = {};
    m_subBlocks.reset();
    m_local.reset();
    Coalesce();
    result.plan = std::move(m_plan);
    return result;
  }

  bool LocalFailed() const { return m_localFailed; }
  bool Stopped() const { return m_stopped; }

 private:
  // Local bytes where a chunk not found whole probably lies: where the local bytes copied last
  // continue, or where those of the next chunk found whole would begin, counted back. An overwrite
  // that moved a chunk boundary, or an insertion, leaves a chunk whose sub-blocks are there but
  // not at a local chunk's start, where the index looks.
  struct Anchor {
    std::uint64_t start = 0;
    std::string bytes;
  };

  bool LoadAnchors(std::uint32_t index) {
    m_anchorsOf = index;
    m_anchors.clear();
    const DeltaChunk& chunk = m_plan.chunks[index];
    std::vector<std::uint64_t> starts;
    for (auto piece = m_plan.pieces.rbegin(); piece != m_plan.pieces.rend(); ++piece) {
      if (piece->fetch) continue;
      if (piece->local + (chunk.target - piece->target) < m_local->Size()) {
        starts.push_back(piece->local + (chunk.target - piece->target));
      }
      break;
    }
    for (std::uint32_t next = index + 1; next < m_localOf.size() && next <= index + kAnchorReach; ++next) {
      if (m_localOf[next] == kNotLocal) continue;
      const std::uint64_t back = m_plan.chunks[next].target - chunk.target;
      if (m_localOf[next] >= back && (starts.empty() || starts.front() != m_localOf[next] - back)) {
        starts.push_back(m_localOf[next] - back);
      }
      break;
    }
    for (const std::uint64_t start : starts) {
      if (start >= m_local->Size()) continue;
      Anchor anchor;
      anchor.start = start;
      anchor.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.length, m_local->Size() - start)));
      if (!m_file.Seek(start) || !ReadFully(m_file, anchor.bytes.data(), anchor.bytes.size())) return false;
      m_anchors.push_back(std::move(anchor));
    }
    return true;
  }

  bool Fail() {
    m_localFailed = true;
    return false;
  }

  // Where sub-block `subBlock` of chunk `index`, not found whole, comes from: local bytes at the
  // anchors or among the local chunks no map chunk used, or the server.
  bool PlaceSubBlock(std::uint32_t index, std::uint32_t subBlock, std::uint64_t hash) {
    const DeltaChunk& chunk = m_plan.chunks[index];
    const std::uint32_t start = subBlock * kSubBlockSize;
    const std::uint32_t length = std::min(kSubBlockSize, chunk.length - start);
    if (m_anchorsOf != index && !LoadAnchors(index)) return Fail();
    std::optional<std::uint64_t> local;
    for (const Anchor& anchor : m_anchors) {
      if (start + length <= anchor.bytes.size() && SubBlockHash(anchor.bytes.data() + start, length) == hash) {
        local = anchor.start + start;
        break;
      }
    }
    if (!local) {
      if (!m_subBlocks) {
        m_subBlocks.emplace();
        if (!m_subBlocks->Build(m_file, *m_local)) return Fail();
      }
      local = m_subBlocks->Find(hash, length);
    }
    Add(chunk, chunk.target + start, local.value_or(kNotLocal), length);
    return true;
  }

  void Open(std::uint32_t index) {
    DeltaChunk& chunk = m_plan.chunks[index];
    chunk.firstPiece = static_cast<std::uint32_t>(m_plan.pieces.size());
    if (m_localOf[index] != kNotLocal) Add(chunk, chunk.target, m_localOf[index], chunk.length);
  }

  // A stretch of `chunk`: joined to the one before it when both are fetched, or both copied from
  // consecutive local bytes.
  void Add(const DeltaChunk& chunk, std::uint64_t target, std::uint64_t local, std::uint32_t length) {
    const bool fetch = local == kNotLocal;
    if (m_plan.pieces.size() > chunk.firstPiece) {
      DeltaPiece& last = m_plan.pieces.back();
      if (last.fetch == fetch && (fetch || last.local + last.length == local)) {
        last.length += length;
        return;
      }
    }
    DeltaPiece piece;
    piece.target = target;
    piece.local = fetch ? 0 : local;
    piece.length = length;
    piece.fetch = fetch;
    m_plan.pieces.push_back(piece);
  }

  void Coalesce() {
    for (const DeltaPiece& piece : m_plan.pieces) {
      if (!piece.fetch) {
        m_plan.reuseBytes += piece.length;
        continue;
      }
      if (!m_plan.ranges.empty() && piece.target - m_plan.ranges.back().End() < kDeltaJoinGap) {
        m_plan.ranges.back().length = piece.target + piece.length - m_plan.ranges.back().offset;
      } else {
        m_plan.ranges.push_back(DeltaRange{piece.target, piece.length});
      }
    }
    for (const DeltaRange& range : m_plan.ranges) m_plan.fetchBytes += range.length;
    for (std::size_t at = 0; at < m_plan.ranges.size(); at += kDeltaRangesPerRequest) {
      m_plan.requestSizes.push_back(static_cast<std::uint32_t>(std::min(kDeltaRangesPerRequest, m_plan.ranges.size() - at)));
    }
  }

  InputFile& m_file;
  const DeltaProgress m_progress;
  std::optional<LocalChunks> m_local;
  std::optional<LocalSubBlocks> m_subBlocks;  // built at the first sub-block of a chunk not found whole
  std::vector<std::uint64_t> m_localOf;       // per map chunk: where the local file has it whole
  std::vector<std::uint64_t> m_held;          // sub-block hashes of the chunks not found whole, in order
  std::size_t m_chunkStart = 0;               // in m_held, of the chunk being read
  bool m_holding = true;                      // m_held has not reached its bound
  std::vector<Anchor> m_anchors;              // of chunk m_anchorsOf
  std::uint32_t m_anchorsOf = ~std::uint32_t{0};
  DeltaPlan m_plan;
  bool m_localFailed = false;
  bool m_stopped = false;
};

DeltaPlanner::DeltaPlanner(std::uint64_t fileSize, const Sha256Digest& fileSha256, InputFile& local,
                           DeltaProgress progress)
    : m_fileSize(fileSize),
      m_sink(std::make_unique<Sink>(local, std::move(progress))),
      m_reader(fileSize, fileSha256, *m_sink) {}

bool DeltaPlanner::CutAhead() {
  ChunkRule rule;
  if (!ChunkRuleFor(m_fileSize, rule)) return true;  // no map can describe it: the reader says so
  return m_sink->Cut(rule);
}

DeltaPlanner::~DeltaPlanner() = default;

bool DeltaPlanner::Feed(std::string_view mapBytes) { return m_reader.Feed(mapBytes); }

DeltaPlanResult DeltaPlanner::Finish() {
  if (m_reader.Finish()) return m_sink->Finish();
  DeltaPlanResult result;
  if (m_sink->Stopped()) {
    result.error = DeltaPlanError::Stopped;
  } else if (m_sink->LocalFailed()) {
    result.error = DeltaPlanError::LocalUnreadable;
  } else {
    result.error = DeltaPlanError::BadMap;
    result.mapError = m_reader.Error();
  }
  return result;
}

DeltaPlanResult PlanDelta(std::uint64_t fileSize, const Sha256Digest& fileSha256, std::string_view map,
                          InputFile& local, DeltaProgress progress) {
  DeltaPlanner planner(fileSize, fileSha256, local, std::move(progress));
  planner.Feed(map);
  return planner.Finish();
}
