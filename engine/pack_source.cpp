/*
 * Lets the files of one pack run be filled from a single ranged reply. PackFetch holds what every
 * request of a run shares. PackReply hands its RangeReply a FileTaker for the file whose turn it
 * is, which writes the bytes to the destination and reports progress. PackFileSource asks
 * PackReply first, and switches to a WholeFileSource of its own once the run asks for no ranges or
 * it has offered another way. Files must be filled in run order, since each taker wants bytes from
 * its file's offset plus what its destination already holds.
 */
#include "engine/pack_source.h"

#include "common/names.h"
#include "engine/file_destination.h"
#include "protocol/query_encoding.h"

PackFetch::PackFetch(const std::string& gameName, PackLine pack, const LineSample& line)
    : RangeFetch("pack " + pack.id, PackRequestTarget(gameName, names::kPlatform, pack.id), pack.size, line,
                 "each file on its own"),
      m_gameName(gameName),
      m_pack(std::move(pack)) {}

// One packed file's bytes as the reply gives them: written to its destination, its progress shown.
class PackReply::FileTaker : public RangeTaker {
 public:
  FileTaker(PackReply& reply, std::size_t index, FileDestination& destination)
      : m_reply(reply), m_index(index), m_file(reply.m_files[index]), m_destination(destination) {}

  // The pack byte wanted next is the file's offset plus what is already written, so a destination
  // that already holds bytes continues where it stopped.
  std::uint64_t Need() const override { return m_file.offset + m_destination.Position(); }
  bool Take(const char* data, std::size_t size) override {
    if (!m_destination.Append(data, size)) return false;
    m_reply.Board().FileProgress(m_destination.Slot(), m_destination.Name(),
                                 static_cast<std::int64_t>(m_destination.Position()),
                                 static_cast<std::int64_t>(m_file.size));
    return true;
  }
  // The ranges of this file's rest and of the files after it.
  std::vector<ByteRange> RangesFrom(std::uint64_t need) override {
    // need is a pack offset, turned back into a skip within this file: for a file at offset 1000
    // and need 1300, the ranges start 300 bytes into it.
    return RangesOf(m_reply.m_files.subspan(m_index), need - m_file.offset, m_reply.m_gap);
  }
  std::string Describe() const override { return std::string(m_file.file.Name()); }

 private:
  PackReply& m_reply;
  const std::size_t m_index;
  const PackedFile& m_file;
  FileDestination& m_destination;
};

PackReply::PackReply(PackFetch& fetch, std::span<const PackedFile> files, ProgressBoard& board, std::uint64_t gap)
    : m_fetch(fetch), m_files(files), m_gap(gap), m_reply(fetch, board) {}

std::optional<SourceResult> PackReply::Fill(std::size_t index, FileDestination& destination) {
  SourceResult result;
  // Once the fetch has stepped down to no ranges, the reply is dropped and the caller fetches the
  // file on its own.
  if (m_fetch.Way() == RangeWay::NoRanges) {
    m_reply.Drop();
    return std::nullopt;
  }
  if (!destination.IsOpen() && !destination.Create()) {
    result.outcome = SourceOutcome::LocalFailure;
    return result;
  }
  FileTaker taker(*this, index, destination);
  switch (m_reply.Fill(taker, m_files[index].End())) {
    case RangeFill::Done:
      result.outcome = SourceOutcome::Delivered;
      break;
    case RangeFill::Aborted:
      result.outcome = SourceOutcome::Aborted;
      break;
    case RangeFill::NotCompleted:
      result.outcome = SourceOutcome::NotCompleted;
      break;
    case RangeFill::LocalFailure:
      result.outcome = SourceOutcome::LocalFailure;
      break;
    case RangeFill::NoRanges:
      // NoRanges from the fill also means fetching on its own, which the caller learns from the
      // empty result.
      return std::nullopt;
  }
  return result;
}

PackFileSource::PackFileSource(PackReply& reply, std::size_t index, const std::string& dirName,
                               const std::string& name)
    : m_reply(reply), m_index(index), m_dirName(dirName), m_name(name) {}

SourceResult PackFileSource::Fill(FileDestination& destination) {
  if (!m_onItsOwn) {
    if (std::optional<SourceResult> filled = m_reply.Fill(m_index, destination)) return *filled;
    m_onItsOwn = true;
  }
  // Once on its own, each Fill makes a new WholeFileSource, given the packed file's size.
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
  // Steps the whole fetch down, so every later file of the run comes on its own too, and this file
  // again on its own.
  m_reply.Fetch().StepDown(RangeWay::NoRanges, m_name + " from the pack is not the listed file");
  m_onItsOwn = true;
  return true;
}
