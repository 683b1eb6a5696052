#include "server/md5_cache.h"

#include <sys/stat.h>

#include "data/md5.h"

namespace {

std::optional<Md5Cache::Identity> IdentityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  Md5Cache::Identity identity;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  identity.size = static_cast<std::int64_t>(info.st_size);
  identity.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  identity.changedNs = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  return identity;
}

}  // namespace

std::optional<std::string> Md5Cache::Digest(const std::string& absolutePath) {
  std::optional<std::string> digest;
  // A file written while it is hashed gives a digest of neither version: hash again until the
  // identity holds still across the read, and never cache a digest that it did not.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = IdentityOf(absolutePath);
    if (!before) return std::nullopt;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      const auto found = m_entries.find(absolutePath);
      if (found != m_entries.end() && found->second.identity == *before) return found->second.digest;
    }
    digest = GetFileMd5(absolutePath);
    if (!digest) return std::nullopt;
    const auto after = IdentityOf(absolutePath);
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_hashCount;
    if (after && *after == *before) {
      m_entries[absolutePath] = Entry{*before, *digest};
      return digest;
    }
  }
  return digest;
}

std::uint64_t Md5Cache::HashCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_hashCount;
}
