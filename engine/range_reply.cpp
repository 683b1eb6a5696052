/*
 * Fills a taker with a resource's bytes through a series of range requests. Fill loops: with no
 * reply open it calls Ask, otherwise it hands over carried bytes and then reads more. Ask sends
 * the Range header, and TakeReply chooses between a multipart reader (which calls OnPart and
 * OnPartData back) and a single part counted by m_partLeft. Deliver gives the taker what it needs
 * now and carries the rest in m_carry, which TakeCarried drains before any further read. Any sign
 * that the host mishandles ranges steps the shared RangeFetch down and drops the reply, while a
 * cut is asked for again, after a pause, from the first byte not taken.
 */
#include "engine/range_reply.h"

#include <algorithm>
#include <chrono>

#include "common/run_log.h"
#include "engine/file_source.h"
#include "engine/whole_file_source.h"
#include "transport/server_connection.h"

namespace {

// What is still to come of a reply that is read to its end once its bytes are taken, so that its
// connection serves the next request; a longer rest closes it.
constexpr std::uint64_t kReadToEndWithin = 4096;

// For the log, one range prints as its header value and several print as their count and first
// offset, for example "3 ranges from 4096".
std::string Ranges(const std::vector<ByteRange>& ranges) {
  return ranges.size() == 1 ? RangeHeaderValue(ranges)
                            : std::to_string(ranges.size()) + " ranges from " + std::to_string(ranges.front().first);
}

}  // namespace

RangeFetch::RangeFetch(std::string label, std::string target, std::uint64_t total, const LineSample& line,
                       std::string noRanges, RangeWay way)
    : m_label(std::move(label)),
      m_target(std::move(target)),
      m_total(total),
      m_noRanges(std::move(noRanges)),
      m_meter(line),
      m_way(way) {}

// Lowers the shared way with a compare-exchange loop, so that when several slots step down at once
// only the one that lowers it logs. A way already at or below `way` is left alone.
void RangeFetch::StepDown(RangeWay way, const std::string& why) {
  RangeWay now = m_way.load();
  while (now < way) {
    if (m_way.compare_exchange_weak(now, way)) {
      LogStep(m_label + ": " + why + (way == RangeWay::NoRanges ? "; " + m_noRanges + " from now on"
                                                                : std::string("; one range a request from now on")));
      return;
    }
  }
}

// One chunk buffer serves every read of this reply, so bytes kept for later are copied into the
// carry.
RangeReply::RangeReply(RangeFetch& fetch, ProgressBoard& board)
    : m_fetch(fetch), m_board(board), m_chunk(kDownloadChunkSize) {}

RangeReply::~RangeReply() { Drop(); }

// Clears the state of the reply being read but keeps m_attempt and the taker fields, so the retry
// count outlives a drop.
void RangeReply::Drop() {
  m_request.reset();
  m_reader.reset();
  m_asked.clear();
  m_carry.clear();
  m_carryUsed = 0;
  m_missing = false;
  m_refused.clear();
}

// A request of several ranges falls to one range a request, while a request of one range can fall
// only to no ranges.
RangeWay RangeReply::Below() const { return m_asked.size() > 1 ? RangeWay::SingleRanges : RangeWay::NoRanges; }

void RangeReply::Close() {
  // A reply is drained only when its length is known and its rest is within kReadToEndWithin, and
  // then for at most four chunk reads.
  if (m_request && m_length > 0 && m_read <= m_length && m_length - m_read <= kReadToEndWithin) {
    for (int reads = 0; reads < 4; ++reads) {
      std::uint32_t count = 0;
      if (!m_request->Read(m_chunk.data(), kDownloadChunkSize, count) || count == 0) break;
      m_read += count;
    }
  }
  Drop();
}

RangeFill RangeReply::Fill(RangeTaker& taker, std::uint64_t end) {
  if (m_fetch.Way() == RangeWay::NoRanges) {
    Drop();
    return RangeFill::NoRanges;
  }
  // Clears m_taker on every return, so that Deliver, when called from a later read, never reaches
  // a taker that is no longer being filled.
  struct Filling {
    RangeReply& reply;
    ~Filling() { reply.m_taker = nullptr; }
  } filling{*this};
  m_taker = &taker;
  m_end = end;
  m_takeFailed = false;
  m_missing = false;
  for (;;) {
    // Need is read afresh on each pass because Take moves it on. Reaching m_end resets the count
    // of cut retries.
    const std::uint64_t need = taker.Need();
    if (need >= m_end) {
      m_attempt = 0;
      return RangeFill::Done;
    }
    if (m_board.AbortRequested()) return RangeFill::Aborted;
    // A reply that asked for nothing from here on (more than one request may carry).
    if (m_request && (m_asked.empty() || need > m_asked.back().last)) Drop();
    Step step = Step::Going;
    if (!m_request) {
      step = Ask(need);
    } else {
      // Carried bytes are used before any new read. When they alone complete the fill, the next
      // pass returns Done.
      TakeCarried();
      if (m_takeFailed) {
        step = Step::LocalFailure;
      } else if (taker.Need() >= m_end) {
        continue;
      } else if (m_missing) {
        // The carry starts past Need, meaning the reply skipped bytes; the reply is dropped and
        // the next pass asks again from Need.
        m_fetch.StepDown(Below(), "the reply to " + Ranges(m_asked) + " lacks bytes " + std::to_string(need) +
                                      " and on of " + taker.Describe());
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
        // A step down to one range a request keeps looping and asks again; only no ranges ends the
        // fill.
        if (m_fetch.Way() == RangeWay::NoRanges) return RangeFill::NoRanges;
        break;
      case Step::Cut:
        step = RetryAfterCut();
        if (step == Step::Going) break;
        return step == Step::Aborted ? RangeFill::Aborted : RangeFill::NotCompleted;
      case Step::Aborted:
        return RangeFill::Aborted;
      case Step::LocalFailure:
        return RangeFill::LocalFailure;
      case Step::Failed:
        return RangeFill::NotCompleted;
    }
  }
}

RangeReply::Step RangeReply::Ask(std::uint64_t need) {
  Drop();
  // The taker chooses the ranges, the first holding `need`. They are capped at kMaxRequestRanges,
  // and cut to that first one when the way is one range a request.
  std::vector<ByteRange> ranges = m_taker->RangesFrom(need);
  if (ranges.empty()) return Step::Failed;
  if (ranges.size() > kMaxRequestRanges) ranges.resize(kMaxRequestRanges);
  if (m_fetch.Way() == RangeWay::SingleRanges) ranges.resize(1);
  const std::string headers = "Range: " + RangeHeaderValue(ranges);
  // Clearing the transport error first means that a non-None error afterwards comes from this
  // request.
  internet::SetLastError(internet::Error::None);
  const auto sent = LineMeter::Clock::now();
  const TransportStatus status = OpenDownloadRequest(GetServerConnection(), Get, m_fetch.Target(), m_length,
                                                     REQUEST_CONTEXT, m_request, TransferControlOf(m_board), headers);
  // m_asked is set even when the request failed, so that Below and the log messages describe this
  // request.
  m_asked = std::move(ranges);
  m_read = 0;
  m_parts = 0;
  m_partEnd = 0;
  if (status != Success) {
    const int reply = LastReplyStatus();
    if (WasCancelled(m_board)) return Step::Aborted;
    if (reply == 416) {
      m_fetch.StepDown(Below(), "the server cannot send " + Ranges(m_asked) + " (416): it is shorter than listed");
      return Step::StepDown;
    }
    if (reply >= 400 && reply <= 499) {
      m_fetch.StepDown(RangeWay::NoRanges, "the server has no such thing (" + std::to_string(reply) + ")");
      return Step::StepDown;
    }
    // A transport error or another status, such as a 5xx, is treated as a cut and asked for again.
    if (internet::LastError() != internet::Error::None || reply != 0) return Step::Cut;
    return Step::Failed;  // a request we could not even make
  }
  m_fetch.Meter().HeadersAfter(LineMeter::Clock::now() - sent);
  return TakeReply();
}

RangeReply::Step RangeReply::TakeReply() {
  internet::Request& request = *m_request;
  const std::uint64_t total = m_fetch.Total();
  const int status = request.StatusCode();
  bool taken = false;
  if (status == 206) {
    const std::optional<std::string> type = request.HeaderValue("Content-Type");
    // A boundary in Content-Type means a multipart/byteranges body, which the reader splits into
    // parts and passes back to this object.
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
    // A 200 is usable only when the one range asked for was the whole resource, 0 to total-1.
    const bool wholeWanted = m_asked.size() == 1 && m_asked.front() == ByteRange{0, total - 1};
    if (!wholeWanted) {
      // The whole resource for a part of it: read no further.
      Refuse("the server sent all " + std::to_string(total) + " bytes for " + Ranges(m_asked));
    } else if (m_length > 0 && m_length != total) {
      Refuse("the reply is " + std::to_string(m_length) + " bytes, not " + std::to_string(total));
    } else {
      taken = OnPart(ContentRange{ByteRange{0, total - 1}, total});
      m_partLeft = total;
    }
  } else {
    Refuse("a reply of status " + std::to_string(status));
  }
  if (taken) return Step::Going;
  m_fetch.StepDown(Below(), m_refused);
  return Step::StepDown;
}

// Keeps only the first reason and returns false, so that a check can refuse in a single statement.
bool RangeReply::Refuse(std::string why) {
  if (m_refused.empty()) m_refused = std::move(why);
  return false;
}

bool RangeReply::OnPart(const ContentRange& range) {
  const std::uint64_t total = m_fetch.Total();
  if (range.total && *range.total != total) {
    return Refuse("a part of " + std::to_string(*range.total) + " bytes in all, where there are " +
                  std::to_string(total));
  }
  if (range.range.last >= total) return Refuse("a part past the end");
  // Parts are counted as they come, and a part that starts before the end of the one before it is
  // out of order.
  if (++m_parts > m_asked.size()) return Refuse("more parts than ranges asked for");
  if (m_parts > 1 && range.range.first < m_partEnd) return Refuse("parts out of order");
  // A part only needs to overlap one asked range. Bytes beyond what the taker wants now are
  // carried, and bytes before Need are discarded by Deliver.
  const bool asked = std::any_of(m_asked.begin(), m_asked.end(), [&](const ByteRange& wanted) {
    return range.range.first <= wanted.last && wanted.first <= range.range.last;
  });
  if (!asked) return Refuse("a part with bytes " + FormatContentRange(range) + " that were not asked for");
  m_offset = range.range.first;
  m_partEnd = range.range.last + 1;
  return true;
}

bool RangeReply::OnPartData(std::string_view bytes) {
  const std::uint64_t at = m_offset;
  // The offset advances by each piece, so the pieces of a part land at consecutive offsets from
  // its Content-Range start.
  m_offset += bytes.size();
  return Deliver(at, bytes);
}

bool RangeReply::Give(const char* data, std::size_t size) {
  if (!m_taker->Take(data, size)) {
    // Marks the failure as the taker's own, so that Fill returns LocalFailure instead of stepping
    // the fetch down.
    m_takeFailed = true;
    return false;
  }
  return true;
}

bool RangeReply::Deliver(std::uint64_t offset, std::string_view bytes) {
  // Bytes go straight to the taker only when nothing is carried, so they are never given out of
  // order. Example: offset 1000, 500 bytes, Need 1200, m_end 1400 gives skip 200 and take 200, and
  // the last 100 bytes are carried at offset 1400.
  if (m_taker && m_carry.empty()) {
    const std::uint64_t need = m_taker->Need();
    if (offset <= need && need < m_end) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(need - offset, bytes.size()));
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - skip, m_end - need));
      if (take > 0 && !Give(bytes.data() + skip, take)) return false;
      offset += skip + take;
      bytes.remove_prefix(skip + take);
    }
  }
  if (!bytes.empty()) m_carry.emplace_back(offset, std::string(bytes));
  return true;
}

// Drains the carry in order: pieces wholly before Need are dropped, and a piece that starts after
// Need marks bytes as missing.
void RangeReply::TakeCarried() {
  while (!m_carry.empty()) {
    const std::uint64_t need = m_taker->Need();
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
      m_missing = true;  // the reply has gone past bytes the taker needs
      return;
    }
    const std::size_t at = static_cast<std::size_t>(need - offset);
    // Example: front piece at 1000 with 500 bytes, Need 1200 and m_end 1300 give at 200 and take
    // 100, leaving m_carryUsed at 300.
    const std::size_t take = static_cast<std::size_t>(std::min(end, m_end) - need);
    if (!Give(bytes.data() + at, take)) return;
    m_carryUsed = at + take;
    if (m_carryUsed == bytes.size()) {
      m_carry.pop_front();
      m_carryUsed = 0;
    }
  }
}

RangeReply::Step RangeReply::ReadMore() {
  std::uint32_t count = 0;
  // A single-part reply never asks for more than its part has left.
  const std::uint32_t wanted =
      m_partLeft > 0 && !m_reader ? static_cast<std::uint32_t>(std::min<std::uint64_t>(kDownloadChunkSize, m_partLeft))
                                  : kDownloadChunkSize;
  if (m_reader ? m_reader->Closed() : m_partLeft == 0) {
    // The reply has brought all it holds, and the taker still needs bytes.
    m_missing = true;
    return Step::Going;
  }
  // A failed read counts as an abort when Abort caused it, and as a cut to retry otherwise.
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
    // A reader failure that is not already explained by a refusal or by the taker means a
    // malformed body.
    if (!fed && m_refused.empty() && !m_takeFailed) Refuse("a multipart body that breaks its form");
  } else {
    m_partLeft -= count;
    fed = Deliver(m_offset, piece);
    m_offset += count;
  }
  if (m_takeFailed) return Step::LocalFailure;
  if (!fed) {
    m_fetch.StepDown(Below(), m_refused);
    return Step::StepDown;
  }
  return Step::Going;
}

RangeReply::Step RangeReply::RetryAfterCut() {
  // The description is taken before Drop clears m_asked.
  const std::string asked = m_asked.empty() ? std::string("the first request") : Ranges(m_asked);
  Drop();
  // Once every pause in kCutRetryPauses has been used since the last completed fill, the next cut
  // gives up.
  if (m_attempt >= static_cast<int>(std::size(kCutRetryPauses))) {
    LogStep(m_fetch.Label() + ": " + asked + " cut again; giving up");
    return Step::Failed;
  }
  const auto pause = kCutRetryPauses[m_attempt++];
  LogStep(m_fetch.Label() + ": " + asked + " cut; asking again from the first byte not taken in " +
          std::to_string(pause.count() / 1000) + " s");
  return PauseUnlessAborted(m_board, pause) ? Step::Going : Step::Aborted;
}
