#include "engine/digest_cache.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/text.h"
#include "data/md5.h"

DigestCache::Entry* DigestCache::FindEntry(std::string_view name) {
  const std::optional<std::uint32_t> index = m_names.Find(name);
  return index ? &m_entries[*index] : nullptr;
}

DigestCache::Entry& DigestCache::EntryOf(std::string_view name) {
  const auto [index, added] = m_names.Insert(name);
  return added ? m_entries.emplace_back() : m_entries[index];
}

void DigestCache::Store(const std::string& name, const FileIdentity& identity, const std::string& digest) {
  const Md5Value value = Md5Value::FromText(digest);
  std::lock_guard guard(m_mutex);
  Entry& entry = EntryOf(name);
  // What the record holds already is no change; anything else is, a file stored again included.
  if (entry.state != State::Recorded || !(entry.identity == identity) || !(entry.digest == value)) m_changed = true;
  entry.identity = identity;
  entry.digest = value;
  entry.state = State::Known;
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
    Entry* entry = FindEntry(name);
    if (entry && entry->state != State::Gone && entry->identity == identity) {
      entry->state = State::Known;  // confirmed: the record's entry is right in this run
      return entry->digest;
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
  m_names.Clear();
  m_entries = {};
  m_changed = false;
}

void DigestCache::LoadRecord(const std::wstring& path) {
  std::lock_guard guard(m_mutex);
  const auto forgetRecorded = [&] {
    for (Entry& entry : m_entries) {
      if (entry.state == State::Recorded) entry.state = State::Gone;
    }
  };
  forgetRecorded();  // an earlier load's
  // Taken as the record is read, so that it is never held whole beside the cache.
  const bool whole = ReadDigestRecord(path, [&](std::string_view name, const RecordedDigest& recorded) {
    Entry& entry = EntryOf(name);
    if (entry.state == State::Known) return;  // learnt in this run: newer
    entry.identity = recorded.identity;
    entry.digest = recorded.digest;
    entry.state = State::Recorded;
  });
  if (!whole) forgetRecorded();
}

bool DigestCache::SaveRecord(const std::wstring& path, const std::wstring& temp) {
  std::lock_guard guard(m_mutex);
  if (!m_changed) return true;
  std::vector<std::uint32_t> known;
  for (std::uint32_t i = 0; i < m_entries.size(); ++i) {
    Entry& entry = m_entries[i];
    if (entry.state != State::Known) continue;
    // A file replaced or rewritten since its digest was taken would be trusted wrongly next time.
    FileIdentity now;
    if (!GetFileIdentity(ToWide(std::string(m_names.Name(i))), now) || !(now == entry.identity)) {
      entry.state = State::Gone;
      continue;
    }
    known.push_back(i);
  }
  std::sort(known.begin(), known.end(), [&](std::uint32_t a, std::uint32_t b) { return m_names.Name(a) < m_names.Name(b); });
  const bool written = WriteFileAtomically(temp, path, [&](const std::function<bool(std::string_view)>& write) {
    return EncodeDigestRecord(
        known.size(),
        [&](std::size_t i) {
          const Entry& entry = m_entries[known[i]];
          return DigestRecordLine{m_names.Name(known[i]), entry.identity, entry.digest};
        },
        write);
  });
  // Still to be written by a later save when it failed; else the record holds what the run knows.
  if (!written) return false;
  for (Entry& entry : m_entries) entry.state = entry.state == State::Known ? State::Recorded : State::Gone;
  m_changed = false;
  return true;
}
