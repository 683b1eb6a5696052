#include "engine/pack_source.h"

#include <algorithm>
#include <chrono>

#include "common/names.h"
#include "common/run_log.h"
#include "engine/file_destination.h"
#include "protocol/query_encoding.h"
#include "transport/server_connection.h"

namespace {

// What is still to come of a reply that is read to its end once its files are in, so that its
// connection serves the next request; a longer rest closes it.
constexpr std::uint64_t kReadToEndWithin = 4096;

std::string Ranges(const std::vector<ByteRange>& ranges) {
  return ranges.size() == 1 ? RangeHeaderValue(ranges)
                            : std::to_string(ranges.size()) + " ranges from " + std::to_string(ranges.front().first);
}

}  // namespace

PackFetch::PackFetch(const std::string& gameName, PackLine pack, const LineSample& line)
    : m_gameName(gameName),
      m_pack(std::move(pack)),
      m_target(PackRequestTarget(gameName, names::kPlatform, m_pack.id)),
      m_meter(line) {}

void PackFetch::StepDown(PackWay way, const std::string& why) {
  PackWay now = m_way.load();
  while (now < way) {
    if (m_way.compare_exchange_weak(now, way)) {
      LogStep("pack " + m_pack.id + ": " + why + (way == PackWay::WholeFiles ? "; each file on its own from now on"
                                                                             : "; one range a request from now on"));
      return;
    }
  }
}

PackReply::PackReply(PackFetch& fetch, std::span<const PackedFile> files, ProgressBoard& board, std::uint64_t gap)
    : m_fetch(fetch), m_files(files), m_board(board), m_gap(gap), m_chunk(kDownloadChunkSize) {}

PackReply::~PackReply() { Drop(); }

void PackReply::Drop() {
  m_request.reset();
  m_reader.reset();
  m_asked.clear();
  m_carry.clear();
  m_carryUsed = 0;
  m_missing = false;
  m_refused.clear();
}

PackWay PackReply::Below() const { return m_asked.size() > 1 ? PackWay::SingleRanges : PackWay::WholeFiles; }

void PackReply::Close() {
  if (m_request && m_length > 0 && m_read <= m_length && m_length - m_read <= kReadToEndWithin) {
    for (int reads = 0; reads < 4; ++reads) {
      std::uint32_t count = 0;
      if (!m_request->Read(m_chunk.data(), kDownloadChunkSize, count) || count == 0) break;
      m_read += count;
    }
  }
  Drop();
}

std::optional<SourceResult> PackReply::Fill(std::size_t index, FileDestination& destination) {
  const PackedFile& file = m_files[index];
  SourceResult result;
  if (m_fetch.Way() == PackWay::WholeFiles) {
    Drop();
    return std::nullopt;
  }
  if (!destination.IsOpen() && !destination.Create()) {
    result.outcome = SourceOutcome::LocalFailure;
    return result;
  }
  struct Filling {
    PackReply& reply;
    ~Filling() { reply.m_destination = nullptr; }
  } filling{*this};
  m_destination = &destination;
  m_index = index;
  m_end = file.End();
  m_writeFailed = false;
  m_missing = false;
  for (;;) {
    const std::uint64_t need = file.offset + destination.Position();
    if (need >= m_end) {
      m_attempt = 0;
      result.outcome = SourceOutcome::Delivered;
      return result;
    }
    if (m_board.AbortRequested()) {
      result.outcome = SourceOutcome::Aborted;
      return result;
    }
    // A reply that asked for nothing from here on (a run longer than one request may carry).
    if (m_request && (m_asked.empty() || need > m_asked.back().last)) Drop();
    Step step = Step::Going;
    if (!m_request) {
      step = Ask(index, destination.Position());
    } else {
      TakeCarried();
      if (m_writeFailed) {
        step = Step::LocalFailure;
      } else if (file.offset + destination.Position() >= m_end) {
        continue;
      } else if (m_missing) {
        m_fetch.StepDown(Below(), "the reply to " + Ranges(m_asked) + " lacks bytes " + std::to_string(need) +
                                      " and on of " + std::string(file.file.Name()));
        Drop();
        continue;
      } else if (m_carry.empty()) {
        step = ReadMore();
      }
    }
    switch (step) {
      case Step::Going:
        break;
      case Step::StepDown:
        Drop();
        if (m_fetch.Way() == PackWay::WholeFiles) return std::nullopt;
        break;
      case Step::Cut:
        step = RetryAfterCut();
        if (step == Step::Going) break;
        result.outcome = step == Step::Aborted ? SourceOutcome::Aborted : SourceOutcome::NotCompleted;
        return result;
      case Step::Aborted:
        result.outcome = SourceOutcome::Aborted;
        return result;
      case Step::LocalFailure:
        result.outcome = SourceOutcome::LocalFailure;
        return result;
      case Step::Failed:
        result.outcome = SourceOutcome::NotCompleted;
        return result;
    }
  }
}

PackReply::Step PackReply::Ask(std::size_t index, std::uint64_t position) {
  Drop();
  std::vector<ByteRange> ranges = RangesOf(m_files.subspan(index), position, m_gap);
  if (ranges.size() > kMaxRangesPerRequest) ranges.resize(kMaxRangesPerRequest);
  if (m_fetch.Way() == PackWay::SingleRanges) ranges.resize(1);
  const std::string headers = "Range: " + RangeHeaderValue(ranges);
  internet::SetLastError(internet::Error::None);
  const auto sent = LineMeter::Clock::now();
  const TransportStatus status = OpenDownloadRequest(GetServerConnection(), Get, m_fetch.Target(), m_length,
                                                     REQUEST_CONTEXT, m_request, TransferControlOf(m_board), headers);
  m_asked = std::move(ranges);
  m_read = 0;
  m_parts = 0;
  m_partEnd = 0;
  if (status != Success) {
    const int reply = LastReplyStatus();
    if (WasCancelled(m_board)) return Step::Aborted;
    if (reply == 416) {
      m_fetch.StepDown(Below(), "the server cannot send " + Ranges(m_asked) + " (416): the pack is shorter than listed");
      return Step::StepDown;
    }
    if (reply >= 400 && reply <= 499) {
      m_fetch.StepDown(PackWay::WholeFiles, "the server has no such pack (" + std::to_string(reply) + ")");
      return Step::StepDown;
    }
    if (internet::LastError() != internet::Error::None || reply != 0) return Step::Cut;
    return Step::Failed;  // a request we could not even make
  }
  m_fetch.Meter().HeadersAfter(LineMeter::Clock::now() - sent);
  return TakeReply();
}

PackReply::Step PackReply::TakeReply() {
  internet::Request& request = *m_request;
  const PackLine& pack = m_fetch.Pack();
  const int status = request.StatusCode();
  bool taken = false;
  if (status == 206) {
    const std::optional<std::string> type = request.HeaderValue("Content-Type");
    if (std::optional<std::string> boundary = type ? MultipartBoundary(*type) : std::nullopt) {
      m_reader = std::make_unique<MultipartRangesReader>(std::move(*boundary), static_cast<MultipartSink&>(*this));
      taken = true;
    } else if (const std::optional<std::string> header = request.HeaderValue("Content-Range")) {
      const std::optional<ContentRange> range = ParseContentRange(*header);
      if (!range) {
        Refuse("a 206 reply whose Content-Range cannot be read");
      } else if (m_length > 0 && m_length != range->range.Length()) {
        Refuse("a 206 reply whose length is not its range's");
      } else {
        taken = OnPart(*range);
        m_partLeft = range->range.Length();
      }
    } else {
      Refuse("a 206 reply without a range");
    }
  } else if (status == 200) {
    const bool wholeWanted = m_asked.size() == 1 && m_asked.front() == ByteRange{0, pack.size - 1};
    if (!wholeWanted) {
      // The whole pack for a part of it: read no further.
      Refuse("the server sent the whole pack for " + Ranges(m_asked));
    } else if (m_length > 0 && m_length != pack.size) {
      Refuse("the pack is " + std::to_string(m_length) + " bytes, not " + std::to_string(pack.size));
    } else {
      taken = OnPart(ContentRange{ByteRange{0, pack.size - 1}, pack.size});
      m_partLeft = pack.size;
    }
  } else {
    Refuse("a reply of status " + std::to_string(status));
  }
  if (taken) return Step::Going;
  m_fetch.StepDown(Below(), m_refused);
  return Step::StepDown;
}

bool PackReply::Refuse(std::string why) {
  if (m_refused.empty()) m_refused = std::move(why);
  return false;
}

bool PackReply::OnPart(const ContentRange& range) {
  const PackLine& pack = m_fetch.Pack();
  if (range.total && *range.total != pack.size) {
    return Refuse("a part of " + std::to_string(*range.total) + " bytes in all, where the pack has " +
                  std::to_string(pack.size));
  }
  if (range.range.last >= pack.size) return Refuse("a part past the end of the pack");
  if (++m_parts > m_asked.size()) return Refuse("more parts than ranges asked for");
  if (m_parts > 1 && range.range.first < m_partEnd) return Refuse("parts out of order");
  const bool asked = std::any_of(m_asked.begin(), m_asked.end(), [&](const ByteRange& wanted) {
    return range.range.first <= wanted.last && wanted.first <= range.range.last;
  });
  if (!asked) return Refuse("a part with bytes " + FormatContentRange(range) + " that were not asked for");
  m_offset = range.range.first;
  m_partEnd = range.range.last + 1;
  return true;
}

bool PackReply::OnPartData(std::string_view bytes) {
  const std::uint64_t at = m_offset;
  m_offset += bytes.size();
  return Deliver(at, bytes);
}

bool PackReply::Append(const char* data, std::size_t size) {
  FileDestination& destination = *m_destination;
  if (!destination.Append(data, size)) {
    m_writeFailed = true;
    return false;
  }
  const std::int64_t shown = static_cast<std::int64_t>(m_files[m_index].size);
  m_board.FileProgress(destination.Slot(), destination.Name(), static_cast<std::int64_t>(destination.Position()), shown);
  return true;
}

bool PackReply::Deliver(std::uint64_t offset, std::string_view bytes) {
  if (m_destination && m_carry.empty()) {
    const std::uint64_t need = m_files[m_index].offset + m_destination->Position();
    if (offset <= need && need < m_end) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(need - offset, bytes.size()));
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - skip, m_end - need));
      if (take > 0 && !Append(bytes.data() + skip, take)) return false;
      offset += skip + take;
      bytes.remove_prefix(skip + take);
    }
  }
  if (!bytes.empty()) m_carry.emplace_back(offset, std::string(bytes));
  return true;
}

void PackReply::TakeCarried() {
  const std::uint64_t first = m_files[m_index].offset;
  while (!m_carry.empty()) {
    const std::uint64_t need = first + m_destination->Position();
    if (need >= m_end) return;
    const auto& [offset, bytes] = m_carry.front();
    const std::uint64_t begin = offset + m_carryUsed;
    const std::uint64_t end = offset + bytes.size();
    if (end <= need) {
      m_carry.pop_front();
      m_carryUsed = 0;
      continue;
    }
    if (begin > need) {
      m_missing = true;  // the reply has gone past bytes this file needs
      return;
    }
    const std::size_t at = static_cast<std::size_t>(need - offset);
    const std::size_t take = static_cast<std::size_t>(std::min(end, m_end) - need);
    if (!Append(bytes.data() + at, take)) return;
    m_carryUsed = at + take;
    if (m_carryUsed == bytes.size()) {
      m_carry.pop_front();
      m_carryUsed = 0;
    }
  }
}

PackReply::Step PackReply::ReadMore() {
  std::uint32_t count = 0;
  const std::uint32_t wanted =
      m_partLeft > 0 && !m_reader ? static_cast<std::uint32_t>(std::min<std::uint64_t>(kDownloadChunkSize, m_partLeft))
                                  : kDownloadChunkSize;
  if (m_reader ? m_reader->Closed() : m_partLeft == 0) {
    // The reply has brought all it holds, and the file still needs bytes.
    m_missing = true;
    return Step::Going;
  }
  if (!m_request->Read(m_chunk.data(), wanted, count)) return WasCancelled(m_board) ? Step::Aborted : Step::Cut;
  if (count == 0) {
    // A body that ended by its announced length lacks what it did not bring; one that ended
    // otherwise before its closing delimiter or the end of its part was cut on its way.
    if (m_length > 0 && m_read == m_length) {
      m_missing = true;
      return Step::Going;
    }
    return Step::Cut;
  }
  m_read += count;
  m_fetch.Meter().Received(count);
  const std::string_view piece(m_chunk.data(), count);
  bool fed;
  if (m_reader) {
    fed = m_reader->Feed(piece);
    if (!fed && m_refused.empty() && !m_writeFailed) Refuse("a multipart body that breaks its form");
  } else {
    m_partLeft -= count;
    fed = Deliver(m_offset, piece);
    m_offset += count;
  }
  if (m_writeFailed) return Step::LocalFailure;
  if (!fed) {
    m_fetch.StepDown(Below(), m_refused);
    return Step::StepDown;
  }
  return Step::Going;
}

PackReply::Step PackReply::RetryAfterCut() {
  const std::string asked = m_asked.empty() ? std::string("the pack") : Ranges(m_asked);
  Drop();
  if (m_attempt >= static_cast<int>(std::size(kCutRetryPauses))) {
    LogStep("pack " + m_fetch.Pack().id + ": " + asked + " cut again; giving up");
    return Step::Failed;
  }
  const auto pause = kCutRetryPauses[m_attempt++];
  LogStep("pack " + m_fetch.Pack().id + ": " + asked + " cut; asking again from the first byte not in place in " +
          std::to_string(pause.count() / 1000) + " s");
  return PauseUnlessAborted(m_board, pause) ? Step::Going : Step::Aborted;
}

PackFileSource::PackFileSource(PackReply& reply, std::size_t index, const std::string& dirName,
                               const std::string& name)
    : m_reply(reply), m_index(index), m_dirName(dirName), m_name(name) {}

SourceResult PackFileSource::Fill(FileDestination& destination) {
  if (!m_onItsOwn) {
    if (std::optional<SourceResult> filled = m_reply.Fill(m_index, destination)) return *filled;
    m_onItsOwn = true;
  }
  m_whole = std::make_unique<WholeFileSource>(m_reply.Fetch().GameName(), m_dirName, m_name,
                                              m_reply.File(m_index).size, m_reply.Board());
  return m_whole->Fill(destination);
}

std::string PackFileSource::Describe() const {
  if (m_whole) return m_whole->Describe();
  const PackedFile& file = m_reply.File(m_index);
  return "pack " + m_reply.Fetch().Pack().id + " bytes " + std::to_string(file.offset) + "+" +
         std::to_string(file.size) + " (" + m_name + ")";
}

std::int64_t PackFileSource::AnnouncedSize() const {
  return m_whole ? m_whole->AnnouncedSize() : static_cast<std::int64_t>(m_reply.File(m_index).size);
}

bool PackFileSource::OfferAnotherWay() {
  if (m_onItsOwn) return false;
  m_reply.Fetch().StepDown(PackWay::WholeFiles, m_name + " from the pack is not the listed file");
  m_onItsOwn = true;
  return true;
}
