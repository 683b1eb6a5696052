#pragma once
// Small files out of the listing's pack. One request asks for the byte ranges of a run of packed
// files (several ranges: a 206 multipart/byteranges reply, each part read by its Content-Range);
// as each file's turn comes, its source fills its destination from that reply, and the check and
// the move into place follow as for any file. The bytes of the next files that a read brought
// along wait in a carry of at most one read.
//
// A host that cannot answer so makes the whole run ask more plainly from then on, never starting
// over: several ranges, then one range a request, then each file on its own. What steps down:
//   - a 200 to a request for less than the whole pack (read no further), a reply that lacks part
//     of what was asked, a 416, a part with no byte that was asked for, a total other than the
//     pack's, parts out of order or more of them than ranges asked, a body that breaks its form:
//     one range a request (each file on its own when the request had one range already);
//   - any other 4xx (the server has no pack of that ID): each file on its own;
//   - a file whose bytes were not the listed ones: each file on its own, that file again too.
// A cut or a 5xx is asked for again from the first byte not in place, after the same pauses as a
// whole file; a reply that covers more than was asked is used.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/file_source.h"
#include "engine/line_meter.h"
#include "engine/pack_plan.h"
#include "engine/progress_board.h"
#include "engine/whole_file_source.h"
#include "protocol/multipart_ranges.h"
#include "transport/internet.h"

// How a run asks for its packed files; it only ever steps down.
enum class PackWay { Ranges, SingleRanges, WholeFiles };

// What every pack request of a run shares.
class PackFetch {
 public:
  PackFetch(const std::string& gameName, PackLine pack, const LineSample& line);

  const std::string& GameName() const { return m_gameName; }
  const PackLine& Pack() const { return m_pack; }
  const std::string& Target() const { return m_target; }
  LineMeter& Meter() { return m_meter; }
  PackWay Way() const { return m_way.load(); }
  // The run asks no better than `way` from now on; `why` goes to the run log when it is a step.
  void StepDown(PackWay way, const std::string& why);

 private:
  const std::string& m_gameName;
  const PackLine m_pack;
  const std::string m_target;  // the pack request's target
  LineMeter m_meter;
  std::atomic<PackWay> m_way{PackWay::Ranges};
};

// The reply one download slot reads for a run of packed files, and the requests that follow it
// after a cut or a step down.
class PackReply : private MultipartSink {
 public:
  // `gap`: the one the run of files was formed with.
  PackReply(PackFetch& fetch, std::span<const PackedFile> files, ProgressBoard& board, std::uint64_t gap);
  ~PackReply() override;
  PackReply(const PackReply&) = delete;
  PackReply& operator=(const PackReply&) = delete;

  PackFetch& Fetch() { return m_fetch; }
  ProgressBoard& Board() { return m_board; }
  const PackedFile& File(std::size_t index) const { return m_files[index]; }
  // Fills `destination` with file `index` of the run, from the byte it has reached (files come in
  // order); nothing when the run fetches each file on its own by now.
  std::optional<SourceResult> Fill(std::size_t index, FileDestination& destination);
  // The reply is no longer read; one that has nearly ended is read to its end, so that its
  // connection serves the next request.
  void Close();

 private:
  // What a request or a read came to.
  enum class Step { Going, Aborted, Cut, StepDown, LocalFailure, Failed };

  Step Ask(std::size_t index, std::uint64_t position);
  // Takes the reply's headers: how its body is read, or Step::StepDown.
  Step TakeReply();
  Step ReadMore();
  void TakeCarried();
  // Writes the bytes at pack offset `offset` that the current file needs, and carries the rest.
  bool Deliver(std::uint64_t offset, std::string_view bytes);
  bool Append(const char* data, std::size_t size);
  bool Refuse(std::string why);
  // Ends the reply: the next file asks anew.
  void Drop();
  // The way below the one the failed request asked in.
  PackWay Below() const;
  Step RetryAfterCut();

  bool OnPart(const ContentRange& range) override;
  bool OnPartData(std::string_view bytes) override;
  bool OnPartEnd() override { return true; }

  PackFetch& m_fetch;
  const std::span<const PackedFile> m_files;
  ProgressBoard& m_board;
  const std::uint64_t m_gap;
  std::vector<char> m_chunk;
  int m_attempt = 0;  // retries after cuts since a file was last completed

  // The request being read.
  std::unique_ptr<internet::Request> m_request;
  std::unique_ptr<MultipartRangesReader> m_reader;  // none for a reply of one part
  std::vector<ByteRange> m_asked;
  std::uint64_t m_length = 0;  // its Content-Length, 0 when none
  std::uint64_t m_read = 0;    // body bytes read
  std::size_t m_parts = 0;
  std::uint64_t m_offset = 0;    // pack offset of the current part's next byte
  std::uint64_t m_partEnd = 0;   // one past the last byte of the part before
  std::uint64_t m_partLeft = 0;  // bytes of a one-part reply still to come
  bool m_missing = false;        // the reply went past bytes the current file needs
  std::string m_refused;         // why the reply cannot be used, when it cannot

  // The file being filled.
  FileDestination* m_destination = nullptr;
  std::size_t m_index = 0;
  std::uint64_t m_end = 0;  // one past its last byte in the pack
  bool m_writeFailed = false;

  // Bytes a read brought for later files: pack offset and bytes, in order.
  std::deque<std::pair<std::uint64_t, std::string>> m_carry;
  std::size_t m_carryUsed = 0;  // bytes of the front piece already taken
};

// One packed file's bytes from its run's reply, or, once the run fetches each file on its own or
// its bytes from the pack were not the listed ones, from a request of its own.
class PackFileSource : public FileSource {
 public:
  PackFileSource(PackReply& reply, std::size_t index, const std::string& dirName, const std::string& name);

  SourceResult Fill(FileDestination& destination) override;
  std::string Describe() const override;
  std::int64_t AnnouncedSize() const override;
  bool OfferAnotherWay() override;

 private:
  PackReply& m_reply;
  const std::size_t m_index;
  const std::string& m_dirName;
  const std::string& m_name;
  bool m_onItsOwn = false;
  std::unique_ptr<WholeFileSource> m_whole;
};
