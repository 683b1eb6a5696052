#pragma once
// An outdated file built from the bytes the player already has plus ranges of the release's file:
// its chunk map fetched and checked against the map's SHA-256 its listing line names, the plan made
// against the installed file (engine/delta_plan.h) and, when worth it, the file assembled into its
// destination (engine/delta_assembly.h), the missing ranges read out of multi-range requests of
// the file itself over the kept connections (engine/range_reply.h).
//
// Anything short of that gives the whole file from the server instead: no map, a map that fails its
// digest or its checks (another file's, too large, lengths that do not add up), a plan that fetches
// too much, fetched bytes that fail their chunk's hash, a host that answers no ranges, a fetch that
// fails. The assembled bytes are checked and placed as any file's; an assembly cut short is kept
// with its record and goes on from there, by delta again or whole.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/file_source.h"
#include "engine/progress_board.h"
#include "engine/range_reply.h"
#include "engine/whole_file_source.h"
#include "protocol/listing_form.h"

// Files built by delta at once: each holds its plan (a few MiB for the largest files).
inline constexpr int kDeltaFilesAtOnce = 2;

// What the delta files of one run share: their turns, and how the host answered ranges of the
// release's files so far.
class DeltaShare {
 public:
  // Waits for one of the kDeltaFilesAtOnce turns; false when Abort came first.
  bool Enter(ProgressBoard& board);
  void Leave();
  RangeWay Way() const { return m_way.load(); }
  void Note(RangeWay way);

 private:
  std::mutex m_mutex;  // guards m_building
  std::condition_variable m_left;  // signalled when a file leaves its turn
  int m_building = 0;
  std::atomic<RangeWay> m_way{RangeWay::Ranges};
};

// Whether the fetch of a file goes by delta: its line names a map, and the player has a file where
// it is placed.
bool DeltaWanted(const std::string& target, const ExtendedFileFields* fields);

class DeltaSource : public FileSource {
 public:
  // The file `name` listed under `dirName` of `gameName`, placed as `target` (whose bytes the
  // player has), with its listed `fields`.
  DeltaSource(const std::string& gameName, const std::string& dirName, const std::string& name,
              const std::string& target, const ExtendedFileFields& fields, ProgressBoard& board, DeltaShare& share);
  ~DeltaSource() override;

  SourceResult Fill(FileDestination& destination) override;
  std::string Describe() const override;
  std::int64_t AnnouncedSize() const override;
  bool OfferAnotherWay() override;

 private:
  // The file built by delta; nothing when it is to come whole.
  std::optional<SourceResult> Build(FileDestination& destination);
  SourceResult Whole(FileDestination& destination);

  const std::string& m_gameName;
  const std::string& m_dirName;
  const std::string& m_name;
  const std::string& m_target;
  const ExtendedFileFields& m_fields;
  ProgressBoard& m_board;
  DeltaShare& m_share;
  bool m_tried = false;  // the delta step had its chance
  // What the progress total counts for this file while it is built by delta: -1 when its size.
  std::int64_t m_counted = -1;
  std::unique_ptr<WholeFileSource> m_whole;
};
