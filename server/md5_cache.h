#pragma once
// Digests of published files, computed once per version of a file. Many request threads share
// one cache.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class Md5Cache {
 public:
  // What tells one version of a file from the next without reading it. Size and modification
  // time, plus inode and change time, so a file replaced by rename with its old size and time
  // preserved (rsync -t does this) is still seen as new.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const Identity&) const = default;
  };

  // The identity of a file from its status (of the file itself, not of a link to it).
  static Identity IdentityOf(const struct stat& info);

  // Digest text of the file at `absolutePath` (symbolic links followed), or nothing when it
  // cannot be read. Hashes only when the cache has no digest for the file's current identity.
  // `current`, when the caller has just taken the file's status, spares taking it again.
  std::optional<std::string> Digest(const std::string& absolutePath,
                                    std::optional<Identity> current = std::nullopt);

  // Number of hashes computed so far; lets tests and the start-up summary see cache hits.
  std::uint64_t HashCount() const;

 private:
  struct Entry {
    Identity identity;
    std::string digest;
  };

  mutable std::mutex m_lock;  // guards m_entries and m_hashCount; never held while hashing
  std::unordered_map<std::string, Entry> m_entries;  // absolute path -> digest of one version
  std::uint64_t m_hashCount = 0;
};
