#pragma once
// Reading one listing body as it streams in: the signature check when the game folder has keys,
// the listing's rules, and the folder's name rules. Lines are only collected here; nothing is
// acted on until Finish has accepted the whole body.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/name_rules.h"
#include "engine/update_manager.h"
#include "transport/extended_listing.h"
#include "transport/listing_parser.h"
#include "transport/signed_listing.h"

enum class ListingVerdict {
  Accepted,
  TooLarge,     // the body passed the cap: code 0
  Unverified,   // the keys refuse it: code 5, the update could not be verified
  NotAListing,  // no directory header at all (a portal's page): code 5
  Rejected,     // it breaks the listing's rules: code 0
};

class ListingReader : private ListingSink {
 public:
  struct Line {
    UpdateManager::DirInfo* dir;
    const std::string* name;      // the key in dir->files
    const Md5Value* digest;   // the value in dir->files
    std::optional<ExtendedFileFields> extended;
  };

  // Fills `dirs`. With a policy, the body must be signed as it says, and every file line must
  // carry its size and SHA-256.
  ListingReader(std::vector<std::unique_ptr<UpdateManager::DirInfo>>& dirs, std::optional<SignaturePolicy> policy,
                std::size_t maxBody = kMaxListingBody);

  // The next bytes of the body; false once the rest of the body cannot change the verdict.
  bool Feed(std::string_view bytes);
  // The body has ended; on anything but Accepted the listing list is emptied.
  ListingVerdict Finish();

  // Why the listing was not accepted, for the run log.
  const std::string& Why() const { return m_why; }
  // Every file line of an accepted listing, in order.
  const std::deque<Line>& Lines() const { return m_lines; }
  // The release of an accepted signed listing.
  std::uint64_t Release() const { return m_check ? m_check->Block().signedRelease.release : 0; }
  std::size_t Received() const { return m_received; }

 private:
  bool OnDirectory(std::string_view name, std::int32_t count) override;
  bool OnFile(std::string_view name, std::string_view digest) override;
  bool OnFileLine(std::string_view name, std::string_view digest, std::string_view rest) override;
  ListingVerdict Fail(ListingVerdict verdict, std::string why);

  std::vector<std::unique_ptr<UpdateManager::DirInfo>>& m_dirs;
  std::unique_ptr<SignedListingCheck> m_check;
  ListingParser m_parser;
  DirectoryHeaderScan m_scan;
  ListedNames m_names;
  std::deque<Line> m_lines;  // grows without copying what it holds, unlike a vector
  std::unordered_map<const std::string*, std::size_t> m_lineOfName;  // of the current folder
  std::deque<Md5Value> m_repeatedDigests;  // digests of lines whose name came again
  std::size_t m_maxBody;
  std::size_t m_received = 0;
  bool m_tooLarge = false;
  bool m_parserFailed = false;
  std::size_t m_withoutExtended = 0;  // file lines without a valid size and SHA-256
  std::string m_why;
};
