/*
 * Test-only ways into the engine: a directory-header scan over one whole body, and one listing
 * read against the run's own manager, digest cache and listing.
 */
#include "tests/support/engine_entry.h"

#include <string_view>
#include <vector>

#include "engine/listing_step.h"
#include "protocol/listing_parser.h"

namespace testsupport {

bool HasDirectoryHeader(const char* body, std::size_t length) {
  DirectoryHeaderScan scan;
  scan.Feed(std::string_view(body, length));
  return scan.Found();
}

bool ListingRun::Accept(const std::string& body) {
  static const std::string kNoGame;
  static const std::vector<Ed25519PublicKey> kNoKeys;
  // The reader gets the whole body in one call and reports an empty transfer, with no game name
  // and no keys passed.
  const auto whole = [&body](const std::function<bool(std::string_view)>& take) {
    take(body);
    return ListingTransfer{};
  };
  return ReadListing(ListingContext{m_listing, m_digests, m_manager, kNoGame, kNoKeys, 0}, whole).accepted;
}

}  // namespace testsupport
