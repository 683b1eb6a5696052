#pragma once
// Where a file's bytes come from. A source fills a destination in order, from the byte the
// destination has reached; the check and the move into place that follow do not depend on it.
// The whole-file download from the update server is one source; one that cuts small files out of
// a pack, or assembles a file from chunks the player has and ranges from the server, is another.
#include <chrono>
#include <string>

#include "engine/file_destination.h"

// A cut transfer is asked for again after these pauses, then the file fails.
inline constexpr std::chrono::milliseconds kCutRetryPauses[] = {std::chrono::milliseconds(1000),
                                                               std::chrono::milliseconds(2000),
                                                               std::chrono::milliseconds(4000)};

enum class SourceOutcome {
  Delivered,     // the destination holds the whole file
  NotCompleted,  // the server cannot be used now
  Aborted,       // Abort stopped it
  LocalFailure,  // this computer refused the bytes (a full disk, a file that cannot be created)
  Refused,       // the server has no such file: the listing and the server disagree
};

struct SourceResult {
  SourceOutcome outcome = SourceOutcome::NotCompleted;
  // What came stays with its record, so that a later run asks only for the rest.
  bool keepForLater = false;
  // A local cause the source found itself (the announced size cannot fit), told to the player.
  std::wstring localFault;
};

class FileSource {
 public:
  virtual ~FileSource() = default;
  // Fills `destination`, going on from its position (a kept partial file).
  virtual SourceResult Fill(FileDestination& destination) = 0;
  // How the run log names what was asked for, and the whole file's size as the source learnt it
  // (-1: not known).
  virtual std::string Describe() const = 0;
  virtual std::int64_t AnnouncedSize() const = 0;
  // The bytes it delivered were not the listed ones: true when it fills the destination once more
  // another way (a pack's part gives way to the whole file), after the destination started again.
  virtual bool OfferAnotherWay() { return false; }
};
