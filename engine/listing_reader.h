#pragma once
// Reading one listing body as it streams in: the signature check when the game folder has keys,
// the listing's rules, and the folder's name rules. Each batch of lines is triaged as it comes
// (which files are outdated), so that a listing of 100,000 current files holds no entry for them;
// deciding is not acting: nothing is fetched until Finish has accepted the whole body.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/listed_dir.h"
#include "engine/name_rules.h"
#include "protocol/extended_listing.h"
#include "protocol/listing_parser.h"
#include "protocol/packed_listing.h"
#include "protocol/name_set.h"
#include "protocol/signed_listing.h"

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
    ListedDir* dir;
    std::string name;
    Md5Value digest;
    std::optional<ExtendedFileFields> extended;
  };
  // What a run needs of a listed file.
  enum class Use : std::uint8_t {
    Drop,   // nothing: it is current
    Keep,   // its entry, though it is current (the Updater's own files; a name that an earlier
            // outdated line will fetch, whose later entry is tested again after that download)
    Fetch,  // its entry and its line: it is outdated
  };
  // Sets `uses` (sized as `lines`) for one batch of lines, in listing order.
  using Triage = std::function<void(const std::vector<Line>& lines, std::vector<Use>& uses)>;

  // Fills `dirs` with the entries the triage keeps (every line without one). With a policy, the
  // body must be signed as it says, and every file line must carry its size and SHA-256.
  ListingReader(std::vector<std::unique_ptr<ListedDir>>& dirs, std::optional<SignaturePolicy> policy,
                std::size_t maxBody = kMaxListingBody, Triage triage = {});

  // The next bytes of the body; false once the rest of the body cannot change the verdict.
  bool Feed(std::string_view bytes);
  // The body has ended; on anything but Accepted the listing list is emptied.
  ListingVerdict Finish();

  // Why the listing was not accepted, for the run log.
  const std::string& Why() const { return m_why; }
  // One file line of an accepted listing that the triage found outdated.
  struct OutdatedLine {
    std::string_view name;
    Md5Value digest;
    std::optional<std::uint64_t> size;  // when the line carried it
  };
  // The outdated lines, in listing order: Outdated(0) to Outdated(OutdatedCount() - 1).
  std::size_t OutdatedCount() const { return m_outdated.size(); }
  OutdatedLine Outdated(std::size_t index) const;
  // The pack the listing names: its one pack line before the first directory header, if it has one.
  const std::optional<PackLine>& Pack() const { return m_pack; }
  // The release of an accepted signed listing.
  std::uint64_t Release() const { return m_check ? m_check->Block().signedRelease.release : 0; }

 private:
  bool OnDirectory(std::string_view name, std::int32_t count) override;
  bool OnFile(std::string_view name, std::string_view digest) override;
  bool OnFileLine(std::string_view name, std::string_view digest,
                  const std::optional<ExtendedFileFields>& fields) override;
  bool OnLeadingLine(std::string_view line) override;
  std::optional<bool> WasNewInDirectory() const override { return m_newInDirectory; }
  ListingVerdict Fail(ListingVerdict verdict, std::string why);
  // Triages the lines waiting in m_batch into the folders' entries and m_outdated.
  void Settle();

  std::vector<std::unique_ptr<ListedDir>>& m_dirs;
  std::unique_ptr<SignedListingCheck> m_check;
  ListingParser m_parser;
  DirectoryHeaderScan m_scan;
  ListedNames m_names;  // also tells the parser which names are new to their directory
  std::optional<bool> m_newInDirectory;  // of the last file line
  Triage m_triage;
  std::vector<Line> m_batch;   // lines read but not triaged yet
  std::vector<Use> m_uses;     // the triage's answer for m_batch
  NameSet m_fetched;           // names of the outdated lines so far
  // What the outdated lines say, their names held once in m_fetched: a first install may have
  // 100,000 of them.
  struct OutdatedEntry {
    std::uint32_t name;  // in m_fetched
    bool sized;
    std::uint64_t size;
    Md5Value digest;
  };
  std::deque<OutdatedEntry> m_outdated;  // grows without copying what it holds, unlike a vector
  std::size_t m_maxBody;
  std::size_t m_received = 0;
  bool m_tooLarge = false;
  bool m_parserFailed = false;
  std::size_t m_withoutExtended = 0;  // file lines without a valid size and SHA-256
  std::optional<PackLine> m_pack;
  std::size_t m_packLines = 0;  // lines before the first header that name a pack
  std::string m_why;
};
