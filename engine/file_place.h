#pragma once
// Puts checked bytes in place of their target, one file at a time (a move to another file system
// goes through one shared name), and tells the digest cache what the target now holds.
#include <cstdint>
#include <mutex>

#include "engine/digest_cache.h"
#include "engine/file_destination.h"

// Files put in place and their bytes: what a run installed.
struct PlacedFiles {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

class FilePlacer {
 public:
  explicit FilePlacer(DigestCache& digests) : m_digests(digests) {}

  // Moves the destination's file onto its target; false when the move failed (LastFileFault says
  // why) and the old target stays. Nothing of the slot stays behind either way.
  bool Place(FileDestination& destination);

  // What was put in place since the last Reset.
  PlacedFiles Placed();
  void Reset();

 private:
  DigestCache& m_digests;
  std::mutex m_moveLock;  // guards the moves of finished downloads onto their targets, and m_placed
  PlacedFiles m_placed;
};
