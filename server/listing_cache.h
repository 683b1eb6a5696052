#pragma once
// Rendered listings, kept per game and platform for as long as nothing under the published
// folder changes. Exactly as fresh as building each listing on request: every request first
// takes the change notes queued so far, so a change completed before it arrived is never missed.
// Without notes (none could be set up, or they were lost) every request builds afresh until
// watching can be set up again, which is tried every few seconds. A switch of the root to
// another folder drops every listing and watches the new folder.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/game_catalog.h"
#include "server/listing_publisher.h"
#include "server/pack_layout.h"
#include "server/tree_watcher.h"

struct RenderedListing {
  LookupStatus status = LookupStatus::Failed;
  std::shared_ptr<const std::string> body;  // the listing text; set when status is Ok
  // What the HTTP side made from this version once, shared by every request that serves it.
  std::shared_ptr<void> prepared;
  // The same for clients without the listing capability: the full listing when it fits what they
  // read, else only what they need to update themselves.
  std::shared_ptr<const std::string> earlierBody;
  std::shared_ptr<void> earlierPrepared;
  // The pack a listing of the open form names, kept with it: a pack request is answered only for
  // the pack of the listing as it stands.
  std::shared_ptr<const PackLayout> pack;
};

class ListingCache {
 public:
  using Prepare = std::function<std::shared_ptr<void>(const std::shared_ptr<const std::string>& body)>;

  // `publisher` writes the bodies of the catalog's listings. `watcher`, when given, has been
  // started on the catalog's root (or failed to start); null builds every listing on request.
  // `prepare`, when given, runs once per listing version built.
  ListingCache(GameCatalog& catalog, ListingPublisher& publisher, TreeWatcher* watcher, Prepare prepare = {});

  std::shared_ptr<const RenderedListing> Get(const std::string& game, const std::string& platform);
  // The listing in `form`, for clients that ask for it with the listing capability. Kept like the
  // classic one, and made anew after kRemakeExtendedAfter so a signed one never nears its expiry.
  std::shared_ptr<const RenderedListing> GetExtended(const std::string& game, const std::string& platform,
                                                     const ListingForm& form);

  // False while listings are built on every request.
  bool Caching() const;

  // Drops every listing (after the tree was rescanned on request).
  void Forget();

 private:
  // Takes the watcher's notes and drops what they may have made stale; re-arms a lost watch and
  // follows a switched root. With m_lock held.
  void TakeNotes();
  void Rearm(const std::string& why);
  std::shared_ptr<const RenderedListing> Build(const std::string& game, const std::string& platform) const;
  std::shared_ptr<const RenderedListing> BuildExtended(const std::string& game, const std::string& platform,
                                                       const ListingForm& form) const;

  struct ExtendedEntry {
    std::shared_ptr<const RenderedListing> listing;
    std::chrono::steady_clock::time_point made;
  };

  GameCatalog& m_catalog;
  ListingPublisher& m_publisher;
  Prepare m_prepare;
  // Guards every member below, and takes turns at the watcher, which is not thread-safe. Never
  // held while a listing is built.
  mutable std::mutex m_lock;
  TreeWatcher* m_watcher;  // null when never watching
  bool m_watching = false;  // the watcher's notes are complete since m_entries was last cleared
  std::chrono::steady_clock::time_point m_nextRearm{};
  std::uint64_t m_rootGeneration = 0;  // of the root folder the watcher follows
  std::uint64_t m_generation = 0;  // raised whenever the tree changed; a build of an older one is not kept
  std::uint64_t m_pruneAt = 0;  // digest cache size at which it is next pruned
  std::unordered_map<std::string, std::shared_ptr<const RenderedListing>> m_entries;  // "game/platform"
  std::unordered_map<std::string, ExtendedEntry> m_extended;                  // "game/platform/capability"
};
