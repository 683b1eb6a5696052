#pragma once
// Digests of published files, computed once per version of a file. Many request threads share
// one cache.
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/files.h"

class Md5Cache {
 public:
  // What tells one version of a file from the next without reading it (device, inode, size,
  // modification and change time).
  using Identity = FileIdentity;

  // Digest text of the file at `absolutePath` (symbolic links followed), or nothing when it
  // cannot be read. Hashes only when the cache has no digest for the file's current identity.
  // `current`, when the caller has just taken the file's status, spares taking it again.
  std::optional<std::string> Digest(const std::string& absolutePath,
                                    std::optional<Identity> current = std::nullopt);

  // The same for a file the caller holds open as `fd` under the name `absolutePath`, with the
  // identity it has just taken from that descriptor: the digest is of the bytes behind `fd`.
  std::optional<std::string> DigestOpen(const std::string& absolutePath, int fd, const Identity& identity);

  // The digests of an earlier run, from `file` written by Save; read leniently (a missing,
  // foreign or damaged file, or a damaged line, only means digesting again). Returns the number
  // of digests taken.
  std::size_t Load(const std::string& file);
  // Writes every digest to `file`, replacing it in one rename; false with the cause.
  bool Save(const std::string& file, std::string& error) const;

  // Drops the digests of files that are gone or changed since; their names may never come back.
  void Prune();
  std::uint64_t Size() const;

  // Number of hashes computed so far; lets tests and the start-up summary see cache hits.
  std::uint64_t HashCount() const;

 private:
  struct Entry {
    Identity identity;
    std::string digest;
  };

  // Returns the cached digest for `identity`, or marks the path as being hashed by the caller
  // (waiting while another thread hashes it) and returns nothing. With m_lock not held.
  std::optional<std::string> Claim(const std::string& absolutePath, const Identity& identity);
  // Ends the caller's claim on a path, whatever the outcome of its hashing.
  struct Release {
    Md5Cache& cache;
    const std::string& path;
    ~Release();
  };

  mutable std::mutex m_lock;  // guards m_entries, m_hashing and m_hashCount; never held while hashing
  std::condition_variable m_hashed;  // a claim ended
  std::unordered_set<std::string> m_hashing;  // paths some thread is hashing now
  std::unordered_map<std::string, Entry> m_entries;  // absolute path -> digest of one version
  std::uint64_t m_hashCount = 0;
};
