#pragma once
// One listed file's fetch through a free download slot: its bytes from their source into the
// slot's destination, checked, and put in place; what came of it is a value.
//   slot -> destination <- source (whole file, a pack's part, or a delta)
//        -> CheckFile -> FilePlacer -> settled (kept for later, or removed)
#include <cstdint>
#include <string>

#include "engine/delta_source.h"
#include "engine/download_slots.h"
#include "engine/file_place.h"
#include "engine/file_source.h"
#include "engine/md5_value.h"
#include "engine/progress_board.h"
#include "engine/run_outcome.h"
#include "protocol/extended_listing.h"

// What the listing says of one file to fetch.
struct FileToFetch {
  const std::string& dirName;  // the directory it is listed under
  const std::string& name;     // its listed name, which is asked for
  const std::string& target;   // the local name it is put in place as
  const Md5Value& digest;
  const ExtendedFileFields* extended;  // its listed size and SHA-256, when its line had them
};

// What every fetch of a run shares.
struct FetchContext {
  DownloadSlots& slots;
  ProgressBoard& board;
  FilePlacer& placer;
  const std::string& gameName;
  bool verifySha256 = false;      // a publisher's key: a download must match its signed SHA-256
  bool downloadsOverlap = false;  // several downloads run at once: each hashes on its own thread
  // The turns and findings of files built from bytes the player has; none: every file comes whole.
  DeltaShare* deltas = nullptr;
};

struct FetchResult {
  // UPDATE_DONE when the listed bytes are in place, else the code the failure gives the run.
  int code = UPDATE_FAILED;
  std::wstring localFault;  // a local cause of the failure, told to the player
  bool unverified = false;  // the bytes were changed to pass as the file
  // The server sent other bytes than the listed file: its file may have changed since the listing.
  bool otherBytes = false;
};

// The file's bytes from `source`, in a free download slot; `sha256` as for FetchFileInSlot.
FetchResult FetchFileFrom(const FetchContext& context, const FileToFetch& file, FileSource& source,
                          bool sha256 = false);
// The same in the slot of `lease`, which the caller holds; the lease's kept partial file is used
// when it is this file's. `sha256`: the bytes are checked against the listed SHA-256 and size
// whether or not a publisher's key signed them.
FetchResult FetchFileInSlot(const FetchContext& context, const FileToFetch& file, FileSource& source,
                            const DownloadSlots::Lease& lease, bool sha256);
// The file's bytes from the update server: built from the installed file and ranges of the new one
// when its line names a chunk map (and the context shares delta turns), else whole (or the rest
// of a kept partial file).
FetchResult FetchFile(const FetchContext& context, const FileToFetch& file);
