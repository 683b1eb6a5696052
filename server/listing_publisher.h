#pragma once
// Every listing body of a game and platform, written with the protocol's writers: the classic
// listing, what earlier clients get when it is too long for them, and the forms asked for with the
// listing capability (the extended listing, and the open form with its pack), signed when the
// publisher signs. Serving, export, sign and check all publish through it, so a
// body is built one way whoever asks for it (docs/protocol.md, docs/signed-listing.md).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/files.h"
#include "data/sha256.h"
#include "protocol/listing_form.h"
#include "server/extended_listings.h"
#include "server/game_catalog.h"
#include "server/pack_layout.h"

class ChunkMapSource;

// The bodies for clients without the listing capability.
struct ClassicBodies {
  std::string classic;
  // What they get in its place when it is longer than they read: the Updater's directory with only
  // the Updater and its settings. Nothing when they get the classic listing (it fits, or there is
  // no Updater to point them to).
  std::optional<std::string> earlier;

  const std::string& ForEarlierClients() const { return earlier ? *earlier : classic; }
};

// The classic bodies of `listing` for clients of `platform`, every directory name after `dirPrefix`.
ClassicBodies ClassicListings(const Listing& listing, std::string_view platform, std::string_view dirPrefix = {});

struct PublishOptions {
  ListingSigner* signer = nullptr;  // signs the extended bodies when given
  // The release they are signed as; without one, the release the signer gives the tree as it is
  // when a body is made.
  std::optional<std::uint64_t> release;
  std::string dirPrefix;  // written before every directory name (an export's release)
  std::string packIdPrefix;  // written before every pack's ID (an export's release)
  ChunkMapSource* maps = nullptr;  // names the chunk maps that are ready in the open form's lines
};

class ListingPublisher {
 public:
  explicit ListingPublisher(GameCatalog& catalog, PublishOptions options = {})
      : m_catalog(catalog), m_options(std::move(options)) {}

  // Signs the extended bodies from now on (set before the first is made; null: unsigned).
  void SetSigner(ListingSigner* signer) { m_options.signer = signer; }
  // Names ready chunk maps in the open form's lines from now on, and asks for those of the large
  // files they list (set before the first body). The forms before it carry no map, so they ask for none.
  void SetMaps(ChunkMapSource* maps) { m_options.maps = maps; }

  ClassicBodies Classic(const Listing& listing, std::string_view platform) const {
    return ClassicListings(listing, platform, m_options.dirPrefix);
  }
  // The listing in `form`, one of those asked for with the listing capability, signed as the
  // options say; false with the cause when a file cannot be read or signing fails. SHA-256 digests
  // are kept per file version, so a listing built again reads only what changed. A form that
  // carries a pack (listing=3 and later) gets its pack line and its files' pack fields, and `pack`,
  // when given, the pack's layout (nothing without a pack).
  bool Extended(const std::string& game, const std::string& platform, const Listing& listing, const ListingForm& form,
                std::string& body, std::string& error, std::optional<PackLayout>* pack = nullptr);

  // What a release signs: every game's and platform's classic listing of the tree, in order. The
  // same tree gives the same digest whoever computes it (update-server, export, sign), so the
  // release counter is raised only when the published files changed.
  std::optional<Sha256Digest> TreeDigest() const;

 private:
  std::optional<Sha256Digest> Known(const std::string& path, const FileIdentity& identity);

  GameCatalog& m_catalog;
  PublishOptions m_options;
  // Guards m_known: requests on several threads build extended listings at once.
  std::mutex m_lock;
  std::map<std::string, std::pair<FileIdentity, Sha256Digest>> m_known;  // by game/platform/dir/path
};
