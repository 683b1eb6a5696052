#include "engine/digest_cache.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/text.h"
#include "data/md5.h"

void DigestCache::Store(const std::string& name, const FileIdentity& identity, const std::string& digest) {
  RecordedDigest entry{identity, Md5Value::FromText(digest)};
  std::lock_guard guard(m_mutex);
  const auto recorded = m_recorded.find(name);
  if (recorded == m_recorded.end() || !(recorded->second == entry)) m_changed = true;
  m_entries[name] = std::move(entry);
}

std::optional<Md5Value> DigestCache::Compute(const std::string& name) {
  // Reading a whole game may take minutes; a stopping run must not wait for it.
  if (m_stop && m_stop()) return std::nullopt;
  const std::wstring path = ToWide(name);
  FileIdentity before;
  const bool known = GetFileIdentity(path, before);
  const std::optional<std::string> digest = GetFileMd5(name);
  if (!digest) return std::nullopt;
  // Only a file that did not change while it was read may answer later lookups.
  FileIdentity after;
  if (known && GetFileIdentity(path, after) && after == before) Store(name, before, *digest);
  return Md5Value::FromText(*digest);
}

std::optional<Md5Value> DigestCache::Look(const std::string& name) {
  FileIdentity identity;
  if (GetFileIdentity(ToWide(name), identity)) {
    std::lock_guard guard(m_mutex);
    const auto found = m_entries.find(name);
    if (found != m_entries.end() && found->second.identity == identity) return found->second.digest;
    const auto recorded = m_recorded.find(name);
    if (recorded != m_recorded.end() && recorded->second.identity == identity) {
      // Moved, not copied: a game of 100,000 files would otherwise hold its record twice. Its
      // absence from m_recorded only makes a later Store of the name count as a change, which
      // a file stored again is anyway.
      auto node = m_recorded.extract(recorded);
      const Md5Value digest = node.mapped().digest;
      m_entries.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
      return digest;
    }
  }
  return Compute(name);
}

std::optional<std::string> DigestCache::Get(const std::string& name) {
  const std::optional<Md5Value> digest = Look(name);
  if (!digest) return std::nullopt;
  return digest->Text();
}

void DigestCache::Remember(const std::string& name, const std::string& digest) {
  FileIdentity identity;
  if (GetFileIdentity(ToWide(name), identity)) Store(name, identity, digest);
}

std::vector<std::optional<Md5Value>> DigestCache::DigestAll(
    std::size_t count, const std::function<const std::string&(std::size_t)>& nameAt) {
  std::vector<std::optional<Md5Value>> digests(count);
  if (count == 0) return digests;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min<std::size_t>(std::min(cores, 4u), count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) digests[i] = Look(nameAt(i));
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (...) {
      break;  // fewer helpers only means a slower pass
    }
  }
  work();
  for (auto& thread : threads) thread.join();
  return digests;
}

void DigestCache::Clear() {
  std::lock_guard guard(m_mutex);
  m_entries.clear();
  m_recorded.clear();
  m_changed = false;
}

void DigestCache::LoadRecord(const std::wstring& path) {
  DigestRecordEntries recorded = LoadDigestRecord(path);
  std::lock_guard guard(m_mutex);
  m_recorded = std::move(recorded);
}

bool DigestCache::SaveRecord(const std::wstring& path, const std::wstring& temp) {
  DigestRecordEntries entries;
  {
    // Taken, not copied: the record holds what the run knows, and later lookups find it there.
    std::lock_guard guard(m_mutex);
    if (!m_changed) return true;
    entries = std::move(m_entries);
    m_entries.clear();
    m_recorded.clear();
  }
  // A file replaced or rewritten since its digest was taken would be trusted wrongly next time.
  std::erase_if(entries, [](const auto& entry) {
    FileIdentity now;
    return !GetFileIdentity(ToWide(entry.first), now) || !(now == entry.second.identity);
  });
  const bool written = WriteFileAtomically(
      temp, path, [&](const std::function<bool(std::string_view)>& write) { return EncodeDigestRecord(entries, write); });
  std::lock_guard guard(m_mutex);
  if (!written) {
    // Still to be written by a later save; what was learnt meanwhile is newer.
    m_entries.merge(entries);
    return false;
  }
  m_recorded = std::move(entries);
  m_changed = false;
  return true;
}
