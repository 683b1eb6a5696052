#pragma once
// Builds a new file from a delta plan (engine/delta_plan.h): chunk by chunk in the file's order,
// local bytes copied and the rest read from ranges of the new file. A chunk not copied whole is
// checked by its strong hash before it is written; one copied whole only when the local file may
// have changed since the plan, otherwise the new file's SHA-256 stands in for it. A chunk whose
// bytes fail (a sub-block hint that was wrong, a local file changed since the plan) is fetched whole
// instead; a fetched chunk that fails means the server's file is not the map's, and nothing more
// is written. The whole file's SHA-256 is checked afterwards from the destination's digests, as for
// any source, and a file that fails it is fetched whole (DeltaSource::OfferAnotherWay).
#include <cstdint>
#include <vector>

#include "common/files.h"
#include "engine/delta_plan.h"
#include "engine/file_destination.h"

// Ranges of the new file, asked for a request at a time.
class RangeFetcher {
 public:
  virtual ~RangeFetcher() = default;
  // Asks for `ranges` (ascending, apart) in one request; a request still open is dropped. False
  // when it cannot be made.
  virtual bool Begin(const std::vector<DeltaRange>& ranges) = 0;
  // The `size` bytes at `offset`, within the ranges asked for and at or past the end of the last
  // read of this request; the bytes of the ranges skipped over are dropped. False when they
  // cannot be had.
  virtual bool Read(std::uint64_t offset, char* data, std::size_t size) = 0;
};

enum class DeltaOutcome {
  Assembled,     // the destination holds the whole file
  FetchFailed,   // a range could not be had (the fetcher knows why)
  BadBytes,      // fetched bytes fail the map: the server's file is another
  LocalFailure,  // the destination refused the bytes (LastFileFault says why)
  Stopped,       // the progress callback said to stop
};

struct DeltaAssemblyResult {
  DeltaOutcome outcome = DeltaOutcome::Assembled;
  std::uint64_t reusedBytes = 0;   // copied from the local file by this assembly
  std::uint64_t fetchedBytes = 0;  // read from the fetcher by this assembly
  std::uint32_t requests = 0;
  std::uint32_t chunksRefetched = 0;
};

// Writes the plan's file into `destination` from its position on: an assembly cut short goes on
// where the kept partial file ends. `progress` is told the destination's position.
DeltaAssemblyResult AssembleDelta(const DeltaPlan& plan, InputFile& local, RangeFetcher& fetcher,
                                  FileDestination& destination, const DeltaProgress& progress = {});
