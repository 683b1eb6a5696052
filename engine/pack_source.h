#pragma once
// Small files out of the listing's pack. One request asks for the byte ranges of a run of packed
// files (engine/range_reply.h: several ranges to a request, each part read by its Content-Range);
// as each file's turn comes, its source fills its destination from that reply, and the check and
// the move into place follow as for any file.
//
// A host that cannot answer ranges as asked makes the run step down as range_reply.h says; once it
// asks for no ranges, each file comes on its own. A file whose bytes from the pack were not the
// listed ones makes each file come on its own too, that file again first.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/file_source.h"
#include "engine/pack_plan.h"
#include "engine/progress_board.h"
#include "engine/range_reply.h"
#include "engine/whole_file_source.h"

// What every pack request of a run shares.
class PackFetch : public RangeFetch {
 public:
  PackFetch(const std::string& gameName, PackLine pack, const LineSample& line);

  const std::string& GameName() const { return m_gameName; }
  const PackLine& Pack() const { return m_pack; }

 private:
  const std::string& m_gameName;
  const PackLine m_pack;
};

// The reply one download slot reads for a run of packed files, and the requests that follow it
// after a cut or a step down.
class PackReply {
 public:
  // `gap`: the one the run of files was formed with.
  PackReply(PackFetch& fetch, std::span<const PackedFile> files, ProgressBoard& board, std::uint64_t gap);

  PackFetch& Fetch() { return m_fetch; }
  ProgressBoard& Board() { return m_reply.Board(); }
  const PackedFile& File(std::size_t index) const { return m_files[index]; }
  // Fills `destination` with file `index` of the run, from the byte it has reached (files come in
  // order); nothing when the run fetches each file on its own by now.
  std::optional<SourceResult> Fill(std::size_t index, FileDestination& destination);
  // The reply is no longer read; one that has nearly ended is read to its end, so that its
  // connection serves the next request.
  void Close() { m_reply.Close(); }

 private:
  class FileTaker;

  PackFetch& m_fetch;
  const std::span<const PackedFile> m_files;
  const std::uint64_t m_gap;
  RangeReply m_reply;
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
