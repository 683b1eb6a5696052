#include "server/md5_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/file_identity_posix.h"
#include "data/md5.h"

namespace {

// The coarsest step of file times on the file systems a publisher may use (FAT keeps modification
// times in 2 s steps). A rewrite within one step of the last can leave size and times unchanged.
constexpr std::int64_t kTimeStepNs = 2'000'000'000;

std::optional<Md5Cache::Identity> IdentityAt(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return IdentityOf(info);
}

// The clock the kernel stamps file times with.
std::int64_t FileClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

std::optional<std::string> Md5Cache::Digest(const std::string& absolutePath, std::optional<Identity> current) {
  std::optional<std::string> digest;
  // A file written while it is hashed gives a digest of neither version: hash again until the
  // identity holds still across the read, and never cache a digest that it did not.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = current ? current : IdentityAt(absolutePath);
    current.reset();
    if (!before) return std::nullopt;
    if (auto cached = Claim(absolutePath, *before)) return cached;
    const Release release{*this, absolutePath};
    const std::int64_t started = FileClockNs();
    digest = GetFileMd5(absolutePath);
    if (!digest) return std::nullopt;
    const auto after = IdentityAt(absolutePath);
    if (after && *after == *before) {
      // A file changed within one time step of the hash could change again, same size, without
      // its identity showing it: its digest is used now but computed again next time.
      const bool settled = before->modifiedNs < started - kTimeStepNs && before->changedNs < started - kTimeStepNs;
      std::lock_guard<std::mutex> guard(m_lock);
      ++m_hashCount;
      if (settled) m_entries[absolutePath] = Entry{*before, *digest};
      return digest;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_hashCount;
  }
  return digest;
}

std::optional<std::string> Md5Cache::Claim(const std::string& absolutePath, const Identity& identity) {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    const auto found = m_entries.find(absolutePath);
    if (found != m_entries.end() && found->second.identity == identity) return found->second.digest;
    if (m_hashing.insert(absolutePath).second) return std::nullopt;
    // Another thread reads this file now (a request and the background pass meet): its result
    // serves both, rather than reading the file twice.
    m_hashed.wait(lock);
  }
}

Md5Cache::Release::~Release() {
  {
    std::lock_guard<std::mutex> guard(cache.m_lock);
    cache.m_hashing.erase(path);
  }
  cache.m_hashed.notify_all();
}

std::optional<std::string> Md5Cache::DigestOpen(const std::string& absolutePath, int fd, const Identity& identity) {
  if (auto cached = Claim(absolutePath, identity)) return cached;
  const Release release{*this, absolutePath};
  const std::int64_t started = FileClockNs();
  // Through the descriptor's own name, so the bytes are the open file's whatever the path names now.
  const auto digest = GetFileMd5("/proc/self/fd/" + std::to_string(fd));
  struct stat after {};
  if (!digest || ::fstat(fd, &after) != 0 || !(IdentityOf(after) == identity)) return std::nullopt;
  const bool settled = identity.modifiedNs < started - kTimeStepNs && identity.changedNs < started - kTimeStepNs;
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_hashCount;
  // Kept only for the version the path names, as the walk keys it.
  if (settled) {
    const auto current = IdentityAt(absolutePath);
    if (current && *current == identity) m_entries[absolutePath] = Entry{identity, *digest};
  }
  return digest;
}

namespace {

constexpr std::string_view kCacheHeader = "update-server digests 1\n";

bool IsDigestText(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::size_t Md5Cache::Load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line + "\n" != kCacheHeader) return 0;
  std::size_t taken = 0;
  std::lock_guard<std::mutex> guard(m_lock);
  // One line per file: device inode size modified-ns changed-ns digest path
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Identity identity;
    std::string digest;
    if (!(fields >> identity.device >> identity.inode >> identity.size >> identity.modifiedNs >> identity.changedNs >>
          digest) ||
        !IsDigestText(digest) || fields.get() != ' ')
      continue;
    std::string path;
    std::getline(fields, path);
    if (path.empty() || path.front() != '/') continue;
    m_entries[path] = Entry{identity, digest};
    ++taken;
  }
  return taken;
}

bool Md5Cache::Save(const std::string& file, std::string& error) const {
  std::string text(kCacheHeader);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& [path, entry] : m_entries) {
      // A name with a line break cannot be one line; it is digested again next time.
      if (path.find('\n') != std::string::npos) continue;
      const Identity& id = entry.identity;
      text += std::to_string(id.device) + ' ' + std::to_string(id.inode) + ' ' + std::to_string(id.size) + ' ' +
              std::to_string(id.modifiedNs) + ' ' + std::to_string(id.changedNs) + ' ' + entry.digest + ' ' + path +
              '\n';
    }
  }
  const std::string temporary = file + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      error = temporary + ": cannot be written";
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    error = file + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

void Md5Cache::Prune() {
  std::vector<std::pair<std::string, Identity>> known;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    known.reserve(m_entries.size());
    for (const auto& [path, entry] : m_entries) known.emplace_back(path, entry.identity);
  }
  std::vector<std::pair<std::string, Identity>> stale;
  for (auto& [path, identity] : known) {
    const auto now = IdentityAt(path);
    if (!now || !(*now == identity)) stale.emplace_back(std::move(path), identity);
  }
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& [path, identity] : stale) {
    // Unless a request has digested the new version meanwhile.
    const auto found = m_entries.find(path);
    if (found != m_entries.end() && found->second.identity == identity) m_entries.erase(found);
  }
  // Give the table's memory back as well as its entries.
  if (m_entries.bucket_count() > 4 * m_entries.size() + 64) m_entries.rehash(0);
}

std::uint64_t Md5Cache::Size() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_entries.size();
}

std::uint64_t Md5Cache::HashCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_hashCount;
}
