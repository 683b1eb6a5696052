#pragma once
// Digests of local files for the length of one run. A run tests every listed file up to three
// times; a file whose identity (device, inode, size, modification time) is unchanged since its
// digest was taken is not read again.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/files.h"

class DigestCache {
 public:
  // Digest text of the file, from the cache when its identity is unchanged; nothing when the file
  // cannot be opened.
  std::optional<std::string> Get(const std::string& name);
  // Records a digest computed elsewhere (while a download streamed) for the file as it is now.
  void Remember(const std::string& name, const std::string& digest);
  // Digests the given files on all cores so that later lookups are answered from the cache.
  void Prefetch(const std::vector<std::string>& names);
  void Clear();

 private:
  struct Entry {
    FileIdentity identity;
    std::string digest;
  };
  std::optional<std::string> Compute(const std::string& name);

  std::mutex m_mutex;  // guards m_entries; held only for lookups and inserts, never while reading
  std::unordered_map<std::string, Entry> m_entries;
};
