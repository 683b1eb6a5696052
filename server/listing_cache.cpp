#include "server/listing_cache.h"

#include <iostream>

#include "server/earlier_clients.h"
#include "transport/protocol_limits.h"

ListingCache::ListingCache(GameCatalog& catalog, TreeWatcher* watcher, Prepare prepare)
    : m_catalog(catalog), m_prepare(std::move(prepare)), m_watcher(watcher) {}

bool ListingCache::Caching() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_watcher != nullptr;
}

std::shared_ptr<const RenderedListing> ListingCache::Build(const std::string& game,
                                                           const std::string& platform) const {
  auto rendered = std::make_shared<RenderedListing>();
  Listing listing;
  rendered->status = m_catalog.BuildListing(game, platform, listing);
  if (rendered->status == LookupStatus::Ok) {
    rendered->body = std::make_shared<const std::string>(listing.Render());
    if (m_prepare) rendered->prepared = m_prepare(rendered->body);
    rendered->earlierBody = rendered->body;
    rendered->earlierPrepared = rendered->prepared;
    if (rendered->body->size() > static_cast<std::size_t>(kListingCapacity)) {
      if (const auto reduced = ListingForEarlierClients(listing, platform)) {
        rendered->earlierBody = std::make_shared<const std::string>(reduced->Render());
        rendered->earlierPrepared = m_prepare ? m_prepare(rendered->earlierBody) : nullptr;
      }
    }
  }
  return rendered;
}

void ListingCache::TakeNotes() {
  switch (m_watcher->Look()) {
    case TreeWatcher::Changes::None:
      return;
    case TreeWatcher::Changes::Some:
      break;
    case TreeWatcher::Changes::Lost:
      std::cerr << "warning: listings are built on every request from now on: " << m_watcher->LostReason()
                << std::endl;
      m_watcher = nullptr;
      break;
  }
  // Any change may touch any listing (a link in one game can name a file of another).
  ++m_generation;
  m_entries.clear();
}

std::shared_ptr<const RenderedListing> ListingCache::Get(const std::string& game, const std::string& platform) {
  // Game and platform are plain names when a listing exists, so '/' cannot make two keys meet.
  const std::string key = game + "/" + platform;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_watcher) TakeNotes();
    if (m_watcher) {
      const auto found = m_entries.find(key);
      if (found != m_entries.end()) return found->second;
    }
    generation = m_generation;
  }

  std::shared_ptr<const RenderedListing> rendered = Build(game, platform);
  if (rendered->status != LookupStatus::Ok) return rendered;
  std::lock_guard<std::mutex> guard(m_lock);
  // Kept only when no change was noted while it was built; else the next request builds anew.
  if (m_watcher && generation == m_generation) m_entries[key] = rendered;
  return rendered;
}
