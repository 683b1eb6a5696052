#pragma once
// Byte ranges of one resource on the update server (the release's pack, a listed file), read out
// of multi-range requests over the kept connections: a 206 multipart/byteranges reply, each part
// read by its Content-Range, or a one-part 206. What a read brings beyond the bytes wanted now
// waits in a carry of at most one read, for the next bytes wanted.
//
// A host that cannot answer so makes the whole run ask more plainly from then on, never starting
// over: several ranges, then one range a request, then no ranges at all (its users fetch their
// files whole). What steps down:
//   - a 200 to a request for less than the whole resource (read no further), a reply that lacks
//     part of what was asked, a 416, a part with no byte that was asked for, a total other than
//     the resource's, parts out of order or more of them than ranges asked, a body that breaks its
//     form: one range a request (no ranges when the request had one range already);
//   - any other 4xx (the server has no such resource): no ranges.
// A cut or a 5xx is asked for again from the first byte not taken, after the same pauses as a
// whole file; a reply that covers more than was asked is used.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/line_meter.h"
#include "engine/progress_board.h"
#include "protocol/multipart_ranges.h"
#include "transport/internet.h"

// How a run asks for a resource's ranges; it only ever steps down.
enum class RangeWay { Ranges, SingleRanges, NoRanges };

// What every range request of one resource in a run shares.
class RangeFetch {
 public:
  // `label` names the resource in the run log; `noRanges` says what its users do once the host
  // answers no ranges ("each file on its own"); `way`: what earlier requests of the run found.
  RangeFetch(std::string label, std::string target, std::uint64_t total, const LineSample& line, std::string noRanges,
             RangeWay way = RangeWay::Ranges);

  const std::string& Label() const { return m_label; }
  const std::string& Target() const { return m_target; }
  std::uint64_t Total() const { return m_total; }
  LineMeter& Meter() { return m_meter; }
  RangeWay Way() const { return m_way.load(); }
  // The run asks no better than `way` from now on; `why` goes to the run log when it is a step.
  void StepDown(RangeWay way, const std::string& why);

 private:
  const std::string m_label;
  const std::string m_target;
  const std::uint64_t m_total;
  const std::string m_noRanges;
  LineMeter m_meter;
  std::atomic<RangeWay> m_way;
};

// What the bytes of a reply are read for: the resource's bytes from Need() on, in order.
class RangeTaker {
 public:
  virtual ~RangeTaker() = default;
  // The resource offset of the next byte wanted.
  virtual std::uint64_t Need() const = 0;
  // The next bytes wanted; false when they could not be kept (LastFileFault says why).
  virtual bool Take(const char* data, std::size_t size) = 0;
  // What a new request asks for from `need` on: ascending, apart, the first holding `need`.
  virtual std::vector<ByteRange> RangesFrom(std::uint64_t need) = 0;
  // What the bytes are, for the run log.
  virtual std::string Describe() const = 0;
};

enum class RangeFill {
  Done,          // the taker has every byte it wanted
  Aborted,       // Abort stopped it
  NotCompleted,  // the server cannot be used now
  LocalFailure,  // the taker refused the bytes
  NoRanges,      // the run asks for no ranges of this resource any more
};

// The reply one download slot reads for a resource's ranges, and the requests that follow it after
// a cut or a step down.
class RangeReply : private MultipartSink {
 public:
  RangeReply(RangeFetch& fetch, ProgressBoard& board);
  ~RangeReply() override;
  RangeReply(const RangeReply&) = delete;
  RangeReply& operator=(const RangeReply&) = delete;

  RangeFetch& Fetch() { return m_fetch; }
  ProgressBoard& Board() { return m_board; }
  // Gives `taker` the resource's bytes from its Need() to `end`, from the reply being read or from
  // new requests (of what the taker asks for) when none holds them.
  RangeFill Fill(RangeTaker& taker, std::uint64_t end);
  // The reply is no longer read; one that has nearly ended is read to its end, so that its
  // connection serves the next request.
  void Close();
  // Ends the reply at once: the next bytes are asked anew.
  void Drop();

 private:
  // What a request or a read came to.
  enum class Step { Going, Aborted, Cut, StepDown, LocalFailure, Failed };

  Step Ask(std::uint64_t need);
  // Takes the reply's headers: how its body is read, or Step::StepDown.
  Step TakeReply();
  Step ReadMore();
  void TakeCarried();
  // Gives the taker the bytes at `offset` that it needs, and carries the rest.
  bool Deliver(std::uint64_t offset, std::string_view bytes);
  bool Give(const char* data, std::size_t size);
  bool Refuse(std::string why);
  // The way below the one the failed request asked in.
  RangeWay Below() const;
  Step RetryAfterCut();

  bool OnPart(const ContentRange& range) override;
  bool OnPartData(std::string_view bytes) override;
  bool OnPartEnd() override { return true; }

  RangeFetch& m_fetch;
  ProgressBoard& m_board;
  std::vector<char> m_chunk;
  int m_attempt = 0;  // retries after cuts since a taker last had all it wanted

  // The request being read.
  std::unique_ptr<internet::Request> m_request;
  std::unique_ptr<MultipartRangesReader> m_reader;  // none for a reply of one part
  std::vector<ByteRange> m_asked;
  std::uint64_t m_length = 0;  // its Content-Length, 0 when none
  std::uint64_t m_read = 0;    // body bytes read
  std::size_t m_parts = 0;
  std::uint64_t m_offset = 0;    // resource offset of the current part's next byte
  std::uint64_t m_partEnd = 0;   // one past the last byte of the part before
  std::uint64_t m_partLeft = 0;  // bytes of a one-part reply still to come
  bool m_missing = false;        // the reply went past bytes the taker needs
  std::string m_refused;         // why the reply cannot be used, when it cannot

  // The taker being filled.
  RangeTaker* m_taker = nullptr;
  std::uint64_t m_end = 0;  // one past the last byte it wants now
  bool m_takeFailed = false;

  // Bytes a read brought for later: resource offset and bytes, in order.
  std::deque<std::pair<std::uint64_t, std::string>> m_carry;
  std::size_t m_carryUsed = 0;  // bytes of the front piece already taken
};
