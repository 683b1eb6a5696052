#pragma once
// Ways into the engine's steps that only tests take: a listing body read as a run reads it, with
// the run's real progress board, and the check of what a body must hold to be a listing at all.
#include <cstddef>
#include <string>

#include "engine/digest_cache.h"
#include "engine/listed_dir.h"
#include "engine/update_manager.h"

namespace testsupport {

// True when some line of a listing body is a directory header by its prefix ("dir:" in any
// letter case, followed by something), valid or not.
bool HasDirectoryHeader(const char* body, std::size_t length);

// One listing body read by the listing step as a run without the publisher's keys reads the
// streamed one: judged by the plan against the current folder, counted on an UpdateManager's board.
class ListingRun {
 public:
  // True when the listing is accepted; it is then in Listing().
  bool Accept(const std::string& body);
  const RunListing& Listing() const { return m_listing; }
  ProgressSnapshot TakeSnapshot() { return m_manager.TakeSnapshot(); }

 private:
  UpdateManager m_manager;
  DigestCache m_digests;
  RunListing m_listing;
};

}  // namespace testsupport
