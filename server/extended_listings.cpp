#include "server/extended_listings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/file_identity_posix.h"
#include "data/md5.h"
#include "server/limits_check.h"
#include "protocol/extended_listing.h"
#include "protocol/signed_listing.h"

namespace {

// Size and SHA-256 of one published file, read once; its MD5 is taken from the same bytes and
// must be the one listed, so the two digests always describe the same version.
bool DigestFile(int fd, const std::string& where, const std::string& md5, std::uint64_t size, Sha256Digest& sha256,
                std::string& error) {
  Sha256 hash;
  Md5Context context;
  context.Init();
  std::uint64_t total = 0;
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = Printable(where) + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    hash.Update(buffer.data(), static_cast<std::size_t>(got));
    context.Update(buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
  }
  context.Final();
  const std::optional<Sha256Digest> digest = hash.Finish();
  if (!digest) {
    error = "the crypto library failed";
    return false;
  }
  if (total != size || Md5DigestToHex(context.digest) != md5) {
    error = Printable(where) + ": changed while it was read; try again once publishing is done";
    return false;
  }
  sha256 = *digest;
  return true;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<Sha256Digest> ExtendedRest::Known(const std::string& path, const FileIdentity& identity) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_known.find(path);
  if (found == m_known.end() || !(found->second.first == identity)) return std::nullopt;
  return found->second.second;
}

bool ExtendedRest::Build(GameCatalog& catalog, const std::string& game, const std::string& platform,
                         const Listing& listing, std::string& rest, std::string& error,
                         const std::vector<std::string>* dirNames) {
  rest.clear();
  for (std::size_t d = 0; d < listing.dirs.size(); ++d) {
    const ListedDir& dir = listing.dirs[d];
    const std::string& name = dirNames ? dirNames->at(d) : dir.name;
    rest += "dir:" + name + "," + std::to_string(dir.files.size()) + "\n";
    for (const ListedFile& file : dir.files) {
      const std::string where = game + "/" + platform + "/" + dir.name + "/" + file.path;
      UniqueFd fd;
      struct stat info {};
      if (catalog.OpenFile(game, platform, dir.name, file.path, fd, info) != LookupStatus::Ok) {
        error = Printable(where) + ": cannot be opened";
        return false;
      }
      const FileIdentity identity = IdentityOf(info);
      const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
      std::optional<Sha256Digest> sha256 = Known(where, identity);
      if (!sha256) {
        Sha256Digest digest{};
        if (!DigestFile(fd.Get(), where, file.digest, size, digest, error)) return false;
        sha256 = digest;
        std::lock_guard<std::mutex> guard(m_lock);
        m_known[where] = {identity, digest};
      }
      rest += FormatExtendedFileLine(file.path, file.digest, size, *sha256) + "\n";
    }
  }
  return true;
}

std::optional<Sha256Digest> TreeDigest(GameCatalog& catalog) {
  Sha256 content;
  for (const std::string& game : catalog.Games()) {
    for (const std::string& platform : catalog.Platforms(game)) {
      Listing listing;
      if (catalog.BuildListing(game, platform, listing) != LookupStatus::Ok) continue;
      const std::string body = listing.Render();
      // Lengths first, so no two trees run together into one text.
      for (const std::string* text : {&game, &platform, &body}) {
        content.Update(std::to_string(text->size()) + ":");
        content.Update(*text);
      }
    }
  }
  return content.Finish();
}

bool KeyInsideRoot(const RootFolder& root, const std::string& keyPath) {
  char* real = ::realpath(keyPath.c_str(), nullptr);
  if (real == nullptr) return false;
  const std::string resolved(real);
  std::free(real);
  const std::string& base = root.Path();
  return resolved == base || resolved.rfind(base == "/" ? base : base + "/", 0) == 0;
}

std::unique_ptr<ListingSigner> ListingSigner::Load(const std::string& keyPath, const RootFolder& root,
                                                   std::uint64_t expiryDays, std::string& error,
                                                   std::string& warning) {
  if (KeyInsideRoot(root, keyPath)) {
    error = "the signing key lies inside --root, where it would be published; move it out";
    return nullptr;
  }
  Ed25519SecretKey key;
  if (!LoadKeyFile(keyPath, key, error, warning)) return nullptr;
  return std::make_unique<ListingSigner>(std::move(key), keyPath, expiryDays);
}

std::optional<std::uint64_t> ListingSigner::ReleaseFor(const Sha256Digest& tree, std::string& error) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_lastTree && *m_lastTree == tree) return m_lastRelease;
  // Locked only while it is read and raised, so `sign` with the same key can take its turn.
  ReleaseCounter counter(m_keyPath);
  if (!counter.Open(error)) return std::nullopt;
  const std::optional<std::uint64_t> release = counter.ReleaseFor(tree, error);
  if (!release) return std::nullopt;
  m_lastTree = tree;
  m_lastRelease = *release;
  return release;
}

std::optional<std::string> ListingSigner::Sign(const std::string& game, const std::string& platform,
                                               std::uint64_t release, const std::string& rest,
                                               std::string& error) const {
  const std::optional<Sha256Digest> restDigest = Sha256::Of(rest);
  if (!restDigest) {
    error = "the crypto library failed";
    return std::nullopt;
  }
  const std::uint64_t expires = static_cast<std::uint64_t>(Now()) + m_expiryDays * 86400;
  const std::optional<std::string> block =
      WriteSignatureBlock({game, platform, release, expires}, *restDigest, m_key, &error);
  if (!block) return std::nullopt;
  return *block + rest;
}

std::string UtcText(std::uint64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "?";
  if (::gmtime_r(&time, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}
