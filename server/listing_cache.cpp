#include "server/listing_cache.h"

#include <iostream>

namespace {

// How often a lost watch is tried again; until then listings are built on request.
constexpr std::chrono::seconds kRearmInterval{5};
// The digest cache is pruned of files that are gone whenever it has grown by this share.
constexpr std::uint64_t kPruneGrowthPercent = 25;
constexpr std::uint64_t kPruneMinimum = 1024;
// A signed listing expires days after it was signed; one kept this long is signed again.
constexpr std::chrono::hours kRemakeExtendedAfter{1};

}  // namespace

ListingCache::ListingCache(GameCatalog& catalog, ListingPublisher& publisher, TreeWatcher* watcher, Prepare prepare)
    : m_catalog(catalog), m_publisher(publisher), m_prepare(std::move(prepare)), m_watcher(watcher) {
  if (m_watcher) {
    m_watching = m_watcher->Look() != TreeWatcher::Changes::Lost;
    m_rootGeneration = m_catalog.Root().Current()->Generation();
  }
}

bool ListingCache::Caching() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_watching;
}

void ListingCache::Forget() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_generation;
  m_entries.clear();
  m_extended.clear();
}

std::shared_ptr<const RenderedListing> ListingCache::Build(const std::string& game,
                                                           const std::string& platform) const {
  auto rendered = std::make_shared<RenderedListing>();
  Listing listing;
  rendered->status = m_catalog.BuildListing(game, platform, listing);
  if (rendered->status == LookupStatus::Ok) {
    ClassicBodies bodies = m_publisher.Classic(listing, platform);
    rendered->body = std::make_shared<const std::string>(std::move(bodies.classic));
    if (m_prepare) rendered->prepared = m_prepare(rendered->body);
    rendered->earlierBody = rendered->body;
    rendered->earlierPrepared = rendered->prepared;
    if (bodies.earlier) {
      rendered->earlierBody = std::make_shared<const std::string>(std::move(*bodies.earlier));
      rendered->earlierPrepared = m_prepare ? m_prepare(rendered->earlierBody) : nullptr;
    }
  }
  return rendered;
}

std::shared_ptr<const RenderedListing> ListingCache::BuildExtended(const std::string& game, const std::string& platform,
                                                                   const ListingForm& form) const {
  auto rendered = std::make_shared<RenderedListing>();
  Listing listing;
  rendered->status = m_catalog.BuildListing(game, platform, listing);
  if (rendered->status != LookupStatus::Ok) return rendered;
  std::string body;
  std::string error;
  std::optional<PackLayout> pack;
  if (!m_publisher.Extended(game, platform, listing, form, body, error, &pack)) {
    std::cerr << "warning: the " << form.name << " listing of " << game << "/" << platform
              << " cannot be made: " << error << std::endl;
    rendered->status = LookupStatus::Failed;
    return rendered;
  }
  rendered->body = std::make_shared<const std::string>(std::move(body));
  if (m_prepare) rendered->prepared = m_prepare(rendered->body);
  if (pack) rendered->pack = std::make_shared<const PackLayout>(std::move(*pack));
  return rendered;
}

std::shared_ptr<const RenderedListing> ListingCache::GetExtended(const std::string& game, const std::string& platform,
                                                                 const ListingForm& form) {
  const std::string key = game + "/" + platform + "/" + std::to_string(form.capability);
  std::uint64_t generation = 0;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_watcher) TakeNotes();
    if (m_watching) {
      const auto found = m_extended.find(key);
      if (found != m_extended.end() && now - found->second.made < kRemakeExtendedAfter) return found->second.listing;
    }
    generation = m_generation;
  }
  std::shared_ptr<const RenderedListing> rendered = BuildExtended(game, platform, form);
  if (rendered->status != LookupStatus::Ok) return rendered;
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_watching && generation == m_generation) m_extended[key] = {rendered, now};
  return rendered;
}

void ListingCache::Rearm(const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  if (now < m_nextRearm) return;
  m_nextRearm = now + kRearmInterval;
  const std::shared_ptr<const RootView> root = m_catalog.Root().Current();
  std::string error;
  // Started before the listings are dropped, so no change can fall between the two.
  m_watching = m_watcher->Start(root->Path(), error);
  m_rootGeneration = root->Generation();
  if (m_watching) {
    std::cerr << "note: watching " << root->Path() << " again (" << why << ")" << std::endl;
  } else {
    std::cerr << "warning: listings are built on every request for now: " << error << std::endl;
  }
}

void ListingCache::TakeNotes() {
  const bool switched = m_catalog.Root().Current()->Generation() != m_rootGeneration;
  if (switched) {
    m_nextRearm = {};
    Rearm("the published folder was switched");
  } else if (!m_watching) {
    Rearm("the watch had been lost");
  } else {
    switch (m_watcher->Look()) {
      case TreeWatcher::Changes::None:
        return;
      case TreeWatcher::Changes::Some:
        break;
      case TreeWatcher::Changes::Lost:
        std::cerr << "warning: lost the watch of the published folder: " << m_watcher->LostReason() << std::endl;
        m_watching = false;
        m_nextRearm = {};
        Rearm("after a lost watch");
        break;
    }
  }
  // Any change may touch any listing (a link in one game can name a file of another).
  ++m_generation;
  m_entries.clear();
  m_extended.clear();
  // Files replaced under new names would otherwise keep their old digests for good.
  Md5Cache& digests = m_catalog.Cache();
  const std::uint64_t size = digests.Size();
  if (size >= m_pruneAt) {
    digests.Prune();
    m_pruneAt = std::max<std::uint64_t>(kPruneMinimum, digests.Size() * (100 + kPruneGrowthPercent) / 100);
  }
}

std::shared_ptr<const RenderedListing> ListingCache::Get(const std::string& game, const std::string& platform) {
  // Game and platform are plain names when a listing exists, so '/' cannot make two keys meet.
  const std::string key = game + "/" + platform;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_watcher) TakeNotes();
    if (m_watching) {
      const auto found = m_entries.find(key);
      if (found != m_entries.end()) return found->second;
    }
    generation = m_generation;
  }

  std::shared_ptr<const RenderedListing> rendered = Build(game, platform);
  if (rendered->status != LookupStatus::Ok) return rendered;
  std::lock_guard<std::mutex> guard(m_lock);
  // Kept only when no change was noted while it was built; else the next request builds anew.
  if (m_watching && generation == m_generation) m_entries[key] = rendered;
  return rendered;
}
