/*
 * Moves finished downloads onto their targets one at a time under m_moveLock and counts what was
 * placed; the slot's partial is always removed afterwards.
 */
#include "engine/file_place.h"

#include "engine/partial_record.h"

bool FilePlacer::Place(FileDestination& destination) {
  bool moved;
  {
    std::lock_guard guard(m_moveLock);
    moved = destination.PutInPlace();
    if (moved) {
      ++m_placed.files;
      m_placed.bytes += destination.Position();
    }
  }
  // This runs outside the lock, and a failed move leaves the cache as it was.
  if (moved) m_digests.Remember(destination.Target(), destination.Md5());
  RemovePartial(destination.Slot());  // nothing of ours stays behind
  return moved;
}

PlacedFiles FilePlacer::Placed() {
  std::lock_guard guard(m_moveLock);
  return m_placed;
}

void FilePlacer::Reset() {
  std::lock_guard guard(m_moveLock);
  m_placed = PlacedFiles();
}
