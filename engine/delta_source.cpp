/*
 * Fills a destination by building the listed file from the installed copy plus ranges fetched from
 * the server, and falls back to a WholeFileSource when that cannot or should not be done. Fill
 * tries Build at most once: PlanFromServer cuts the local file and streams the chunk map into a
 * DeltaPlanner, then AssembleDelta writes the plan through DeltaRanges, which reads the assembly's
 * ranges out of a RangeReply. A Build that returns nullopt hands over to Whole, which goes on from
 * whatever the destination already holds. DeltaShare is shared across files: it caps how many
 * builds run at once, and it keeps the RangeWay learnt from each fetch so later files can skip the
 * delta step.
 */
#include "engine/delta_source.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "common/files.h"
#include "common/names.h"
#include "common/run_log.h"
#include "common/text.h"
#include "data/sha256.h"
#include "engine/delta_assembly.h"
#include "engine/delta_plan.h"
#include "protocol/chunk_map.h"
#include "protocol/query_encoding.h"
#include "transport/server_connection.h"

namespace {

// Words that follow "its map " in the run log; Stopped and None have no text of their own and get
// the generic one.
const char* MapErrorText(ChunkMapError error) {
  switch (error) {
    case ChunkMapError::Malformed:
      return "is not a chunk map";
    case ChunkMapError::WrongFile:
      return "is another file's";
    case ChunkMapError::BadChunks:
      return "has chunks that do not add up to the file";
    case ChunkMapError::TooLarge:
      return "is larger than a map of the file can be";
    case ChunkMapError::Unfinished:
      return "ended early";
    case ChunkMapError::Stopped:
    case ChunkMapError::None:
      break;
  }
  return "cannot be used";
}

// How the map request and the plan came out.
struct Planned {
  std::optional<DeltaPlan> plan;
  bool aborted = false;
  std::string why;  // why there is no plan, for the run log
};

// Cuts `local`, then fetches the map named by `mapSha256` and plans the file while the map streams
// in; the plan counts only once the whole map matched its digest.
Planned PlanFromServer(const std::string& gameName, const ExtendedFileFields& fields, InputFile& local,
                       ProgressBoard& board) {
  Planned planned;
  // The planner's progress callback ignores the byte count and only reports whether the board
  // asked to abort, so an abort stops the cut.
  DeltaPlanner planner(fields.size, fields.sha256, local, [&board](std::uint64_t) { return !board.AbortRequested(); });
  // When the cut fails, Finish tells a stop apart from a read failure; only a stop counts as an
  // abort, and the reason text is set either way.
  if (!planner.CutAhead()) {
    const DeltaPlanResult result = planner.Finish();
    planned.aborted = result.error == DeltaPlanError::Stopped;
    planned.why = "the installed file cannot be read";
    return planned;
  }
  const std::string target = MapRequestTarget(gameName, names::kPlatform, *fields.mapSha256);
  std::uint64_t length = 0;
  std::unique_ptr<internet::Request> request;
  internet::SetLastError(internet::Error::None);
  if (OpenDownloadRequest(GetServerConnection(), Get, target, length, REQUEST_CONTEXT, request,
                          TransferControlOf(board)) != Success) {
    planned.aborted = WasCancelled(board);
    const int status = LastReplyStatus();
    // A 404 gets its own wording; any other failure logs the reply status, whatever it is.
    planned.why = status == 404 ? std::string("the server has no map of it (404)")
                                : "its map could not be had (" + std::to_string(status) + ")";
    return planned;
  }
  // The announced length is checked against the largest map a file of this size can have before
  // any byte is read.
  if (length > MaxChunkMapSize(fields.size)) {
    planned.why = "its map is larger than a map of the file can be";
    return planned;
  }
  Sha256 digest;
  std::vector<char> buffer(kDownloadChunkSize);
  for (;;) {
    std::uint32_t count = 0;
    if (!request->Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), count)) {
      planned.aborted = WasCancelled(board);
      planned.why = "its map was cut";
      return planned;
    }
    // A read of zero bytes ends the body; a failed read returns without planning.
    if (count == 0) break;
    digest.Update(buffer.data(), count);
    // Feed returning false means the map or the local file failed, so reading stops and Finish
    // says which.
    if (!planner.Feed(std::string_view(buffer.data(), count))) break;
  }
  request.reset();
  DeltaPlanResult result = planner.Finish();
  const std::optional<Sha256Digest> mapDigest = digest.Finish();
  // An abort requested while the map streamed counts too, even if the planner finished.
  if (result.error == DeltaPlanError::Stopped || board.AbortRequested()) {
    planned.aborted = true;
    return planned;
  }
  // The digest first: a map that is not the listed one says nothing true of the file.
  if (result.error == DeltaPlanError::BadMap && result.mapError == ChunkMapError::TooLarge) {
    // A map cut off as too large stopped the loop early, so its digest covers only part of it and
    // would fail; the size is the truer reason.
    planned.why = "its map is larger than a map of the file can be";
  } else if (!mapDigest || *mapDigest != *fields.mapSha256) {
    planned.why = "its map is not the listed one (SHA-256)";
  } else if (result.error == DeltaPlanError::BadMap) {
    planned.why = std::string("its map ") + MapErrorText(result.mapError);
  } else if (result.error == DeltaPlanError::LocalUnreadable) {
    planned.why = "the installed file cannot be read";
  } else if (!result.plan) {
    planned.why = "no plan";
  } else {
    planned.plan = std::move(result.plan);
  }
  return planned;
}

// Ranges of the file for the assembly, read out of the run's multi-range replies.
class DeltaRanges : public RangeFetcher, private RangeTaker {
 public:
  DeltaRanges(RangeReply& reply, std::string name, std::function<void(std::uint64_t)> fetched)
      : m_reply(reply), m_name(std::move(name)), m_fetched(std::move(fetched)) {}

  // Converts each non-empty range to the wire's inclusive form, e.g. {offset 100, length 50}
  // becomes 100-149; false when every range is empty.
  bool Begin(const std::vector<DeltaRange>& ranges) override {
    m_reply.Drop();
    m_ranges.clear();
    for (const DeltaRange& range : ranges) {
      if (range.length > 0) m_ranges.push_back(ByteRange{range.offset, range.End() - 1});
    }
    return !m_ranges.empty();
  }

  // Fill runs until `offset + size` is reached, e.g. Read(1000, buf, 300) fills to 1300, and a
  // first Take of 100 bytes lands at buf[0] and moves the need to 1100.
  bool Read(std::uint64_t offset, char* data, std::size_t size) override {
    m_start = offset;
    m_need = offset;
    m_into = data;
    m_last = m_reply.Fill(*this, offset + size);
    return m_last == RangeFill::Done;
  }

  RangeFill Last() const { return m_last; }

 private:
  std::uint64_t Need() const override { return m_need; }
  // Takes arrive in order from the current need, so each one is copied right after the last;
  // m_total runs across every read and request of this assembly.
  bool Take(const char* data, std::size_t size) override {
    std::memcpy(m_into + (m_need - m_start), data, size);
    m_need += size;
    m_total += size;
    m_fetched(m_total);
    return true;
  }
  // What is left of the ranges asked for from `need` on.
  std::vector<ByteRange> RangesFrom(std::uint64_t need) override {
    // Trims the ranges to what is still needed, e.g. ranges 100-199 and 300-399 with need 150 give
    // 150-199 and 300-399; ranges wholly before `need` are dropped.
    std::vector<ByteRange> rest;
    for (const ByteRange& range : m_ranges) {
      if (range.last < need) continue;
      rest.push_back(ByteRange{std::max(range.first, need), range.last});
    }
    return rest;
  }
  std::string Describe() const override { return m_name; }

  RangeReply& m_reply;
  const std::string m_name;
  const std::function<void(std::uint64_t)> m_fetched;
  std::vector<ByteRange> m_ranges;  // of the request begun last
  std::uint64_t m_start = 0;        // of the read being filled
  std::uint64_t m_need = 0;
  char* m_into = nullptr;
  std::uint64_t m_total = 0;  // bytes taken by this assembly
  RangeFill m_last = RangeFill::Done;
};

// A delta turn held while a file is built.
struct Turn {
  // Leaves the share on every return from Build once Enter has succeeded.
  DeltaShare& share;
  ~Turn() { share.Leave(); }
};

}  // namespace

// Waits in 100 ms slices so an abort is seen even when no builder leaves; returns false only on
// abort.
bool DeltaShare::Enter(ProgressBoard& board) {
  std::unique_lock guard(m_mutex);
  while (m_building >= kDeltaFilesAtOnce) {
    if (board.AbortRequested()) return false;
    m_left.wait_for(guard, std::chrono::milliseconds(100));
  }
  ++m_building;
  return true;
}

// The count is lowered under the lock, and one waiter is woken after it is released.
void DeltaShare::Leave() {
  {
    std::lock_guard guard(m_mutex);
    --m_building;
  }
  m_left.notify_one();
}

// Raises the stored way to `way` when it is later in the enum's order and never lowers it; a
// failed exchange refreshes `now` and the loop tries again.
void DeltaShare::Note(RangeWay way) {
  RangeWay now = m_way.load();
  while (now < way && !m_way.compare_exchange_weak(now, way)) {
  }
}

// A delta needs a listed map digest, a non-empty listed file and a non-empty installed file at
// `target`.
bool DeltaWanted(const std::string& target, const ExtendedFileFields* fields) {
  if (!fields || !fields->mapSha256 || fields->size == 0) return false;
  FileIdentity identity;
  return GetFileIdentity(ToWide(target), identity) && identity.size > 0;
}

DeltaSource::DeltaSource(const std::string& gameName, const std::string& dirName, const std::string& name,
                         const std::string& target, const ExtendedFileFields& fields, ProgressBoard& board,
                         DeltaShare& share)
    : m_gameName(gameName),
      m_dirName(dirName),
      m_name(name),
      m_target(target),
      m_fields(fields),
      m_board(board),
      m_share(share) {}

DeltaSource::~DeltaSource() = default;

// Once m_tried is set, here or by OfferAnotherWay, every Fill goes whole.
SourceResult DeltaSource::Fill(FileDestination& destination) {
  if (!m_tried) {
    m_tried = true;
    if (std::optional<SourceResult> built = Build(destination)) return *built;
  }
  return Whole(destination);
}

// A count set by Build is replaced by the listed size once, and -1 marks that no such count is
// pending.
SourceResult DeltaSource::Whole(FileDestination& destination) {
  if (m_counted >= 0) {
    // The total counts the whole file again.
    m_board.RecountFileSize(m_name, m_counted, static_cast<std::int64_t>(m_fields.size));
    m_counted = -1;
  }
  // Created on first use and kept, so later fills reuse the same whole-file source.
  if (!m_whole) m_whole = std::make_unique<WholeFileSource>(m_gameName, m_dirName, m_name, m_fields.size, m_board);
  return m_whole->Fill(destination);
}

std::optional<SourceResult> DeltaSource::Build(FileDestination& destination) {
  const RunLogTimer timer;
  SourceResult result;
  // A server already seen to answer no ranges makes the delta pointless.
  if (m_share.Way() == RangeWay::NoRanges) {
    LogStep(m_name + ": the server answers no ranges of the release's files; fetching it whole");
    return std::nullopt;
  }
  if (!m_share.Enter(m_board)) {
    result.outcome = SourceOutcome::Aborted;
    return result;
  }
  const Turn turn{m_share};
  InputFile local;
  if (!local.OpenShared(ToWide(m_target))) {
    LogStep(m_name + ": the installed file cannot be read; fetching it whole");
    return std::nullopt;
  }
  Planned planned = PlanFromServer(m_gameName, m_fields, local, m_board);
  if (planned.aborted) {
    result.outcome = SourceOutcome::Aborted;
    return result;
  }
  if (!planned.plan) {
    LogStep(m_name + ": " + planned.why + "; fetching it whole");
    return std::nullopt;
  }
  const DeltaPlan& plan = *planned.plan;
  // For example, 70 MB to fetch of a 100 MB file is past the 0.6 share, so the file is fetched
  // whole.
  if (!plan.WorthIt()) {
    LogStep(m_name + ": " + std::to_string(plan.fetchBytes) + " of " + std::to_string(plan.fileSize) +
            " bytes would be fetched; fetching it whole");
    return std::nullopt;
  }
  if (!destination.IsOpen() && !destination.Create()) {
    result.outcome = SourceOutcome::LocalFailure;
    return result;
  }
  // A partial file longer than the new one cannot be its beginning, so it is dropped.
  if (destination.Position() > plan.fileSize) destination.StartAgain();

  // Progress counts the bytes still to fetch: those of the ranges past what the destination holds.
  const std::uint64_t start = destination.Position();
  // For ranges [0,100) and [500,700) with 550 bytes held, 150 bytes remain, and the file is shown
  // as 550 + 150 = 700.
  std::uint64_t toFetch = 0;
  for (const DeltaRange& range : plan.ranges) {
    if (range.End() > start) toFetch += range.End() - std::max(range.offset, start);
  }
  const std::int64_t shown = static_cast<std::int64_t>(start + toFetch);
  m_board.RecountFileSize(m_name, static_cast<std::int64_t>(m_fields.size), shown);
  m_counted = shown;
  m_board.FileProgress(destination.Slot(), m_name, static_cast<std::int64_t>(start), shown);

  const std::string objectPath = FileRequestTarget(m_gameName, names::kPlatform, m_dirName, m_name);
  RangeFetch fetch("GET " + objectPath, objectPath, m_fields.size, LineSample{}, "the whole file", m_share.Way());
  RangeReply reply(fetch, m_board);
  const int slot = destination.Slot();
  // The fetched total includes chunks fetched again, so it is capped at toFetch to stay within the
  // shown size.
  DeltaRanges ranges(reply, m_name, [&](std::uint64_t fetched) {
    m_board.FileProgress(slot, m_name, static_cast<std::int64_t>(start + std::min(fetched, toFetch)), shown);
  });
  const DeltaAssemblyResult assembled =
      AssembleDelta(plan, local, ranges, destination, [&](std::uint64_t) { return !m_board.AbortRequested(); });
  // The way the server answered ranges is noted for later files whatever the outcome.
  reply.Close();
  m_share.Note(fetch.Way());
  local.Close();

  const std::string counts = std::to_string(assembled.reusedBytes) + " bytes reused, " +
                             std::to_string(assembled.fetchedBytes) + " fetched in " +
                             std::to_string(assembled.requests) + " requests";
  switch (assembled.outcome) {
    case DeltaOutcome::Assembled:
      // The joins between fetched pieces came too, uncounted: the file's share of the total is done.
      m_board.FileProgress(slot, m_name, shown, shown);
      LogStep(m_name + ": built by delta from byte " + std::to_string(start) + ", " + counts +
                  (assembled.chunksRefetched ? ", " + std::to_string(assembled.chunksRefetched) + " chunks fetched again"
                                             : std::string()),
              timer);
      result.outcome = SourceOutcome::Delivered;
      return result;
    case DeltaOutcome::Stopped:
      LogStep(m_name + ": delta stopped at byte " + std::to_string(destination.Position()) + ", " + counts);
      result.outcome = SourceOutcome::Aborted;
      return result;
    case DeltaOutcome::LocalFailure:
      result.outcome = SourceOutcome::LocalFailure;
      return result;
    case DeltaOutcome::BadBytes:
      // The server's file is not the one its map describes: nothing of this build is kept.
      LogStep(m_name + ": fetched bytes fail their chunk's hash after " + counts + "; fetching it whole");
      // Nothing written by this build is kept, since it came from a server file unlike its map.
      destination.StartAgain();
      return std::nullopt;
    case DeltaOutcome::FetchFailed:
      break;
  }
  // A failed fetch caused by an abort or by the destination is reported as that, not retried
  // whole.
  if (ranges.Last() == RangeFill::Aborted) {
    result.outcome = SourceOutcome::Aborted;
    return result;
  }
  if (ranges.Last() == RangeFill::LocalFailure) {
    result.outcome = SourceOutcome::LocalFailure;
    return result;
  }
  // The bytes in place are checked chunks of the file: the whole file goes on after them.
  LogStep(m_name + ": its ranges could not be had after " + counts + "; fetching the rest whole from byte " +
          std::to_string(destination.Position()));
  return std::nullopt;
}

// Names the whole-file request once one has taken over, otherwise the delta of the same object.
std::string DeltaSource::Describe() const {
  return m_whole ? m_whole->Describe()
                 : "delta of GET " + FileRequestTarget(m_gameName, names::kPlatform, m_dirName, m_name);
}

// The whole-file source's announced size wins when it gives one; otherwise the listed size.
std::int64_t DeltaSource::AnnouncedSize() const {
  const std::int64_t announced = m_whole ? m_whole->AnnouncedSize() : -1;
  return announced >= 0 ? announced : static_cast<std::int64_t>(m_fields.size);
}

// Offers one other way, the whole file, only while no whole-file source exists; the next Fill then
// goes whole.
bool DeltaSource::OfferAnotherWay() {
  if (m_whole) return false;
  m_tried = true;
  return true;
}
