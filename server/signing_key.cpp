#include "server/signing_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/read_file_posix.h"
#include "data/base64.h"
#include "protocol/extended_listing.h"

namespace {

// Neither a key file nor a release counter is ever this large.
constexpr std::size_t kLargestKeyFile = 65536;
constexpr std::string_view kSecretKey = "ed25519-secret=";
constexpr std::string_view kUpdateKey = "update_key=";

std::string Why(const std::string& what, int error) { return what + ": " + std::strerror(error); }

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new name in a folder only lasts a crash once the folder itself is on disk.
void SyncFolder(const std::string& path) {
  const UniqueFd folder(::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Valid()) ::fsync(folder.Get());
}

// The value of the line KEY=VALUE in `text`, or nothing.
std::optional<std::string> LineValue(const std::string& text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.substr(0, key.size()) == key) return std::string(line.substr(key.size()));
    start = end + 1;
  }
  return std::nullopt;
}


// Device and inode of each key file loaded by this process.
std::mutex g_loadedKeysLock;  // guards g_loadedKeys
std::vector<std::pair<dev_t, ino_t>> g_loadedKeys;

bool HoldsSecretKeyLine(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, kSecretKey.size()) == kSecretKey) return true;
    const std::size_t newline = text.find('\n', at);
    if (newline == std::string_view::npos) break;
    at = newline + 1;
  }
  return false;
}

// The first folder of a colon-separated list that systemd gives in `variable`, or empty.
std::string ServiceFolder(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return {};
  const std::string folders(value);
  return folders.substr(0, folders.find(':'));
}

// Reads the counter file at `path` into `release` and `signedContent`, leaving them alone when
// there is none; false with the cause when it exists and cannot be read.
bool ReadCounter(const std::string& path, std::uint64_t& release, std::optional<Sha256Digest>& signedContent,
                 std::string& error) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    if (errno == ENOENT) return true;
    error = Why(path, errno);
    return false;
  }
  std::string text;
  if (!ReadToEnd(file.Get(), text, kLargestKeyFile)) {
    error = Why(path, errno);
    return false;
  }
  const std::optional<std::string> number = LineValue(text, "release=");
  const std::optional<std::string> signedText = LineValue(text, "signed=");
  const std::optional<std::uint64_t> parsed = number ? ParseDecimalU64(*number) : std::nullopt;
  // A counter we cannot read must not restart at 1: players would refuse every release below
  // the one they hold.
  if (!parsed) {
    error = path + ": unreadable release counter; restore it (or write release=N with N above the last release)";
    return false;
  }
  release = *parsed;
  signedContent = signedText ? Sha256FromHex(*signedText) : std::nullopt;
  return true;
}

}  // namespace

namespace {

// What a file's content said, by its identity: a listing walk and every request for a small file
// ask again, and reading up to a key file's size each time would double the I/O of small files.
// A change of content or a new link changes the status change time, so a stale answer is never used.
struct ContentIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modified;
  std::int64_t changed;
  bool operator<(const ContentIdentity& other) const {
    return std::tie(device, inode, size, modified, changed) <
           std::tie(other.device, other.inode, other.size, other.modified, other.changed);
  }
};

std::mutex g_contentVerdictsLock;  // guards g_contentVerdicts
std::map<ContentIdentity, bool> g_contentVerdicts;
constexpr std::size_t kMaxContentVerdicts = 1 << 16;

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool ContentHoldsSecretKey(int fd, const struct stat& info) {
  const ContentIdentity identity{info.st_dev, info.st_ino, info.st_size, Nanoseconds(info.st_mtim),
                                 Nanoseconds(info.st_ctim)};
  {
    const std::lock_guard<std::mutex> hold(g_contentVerdictsLock);
    if (const auto found = g_contentVerdicts.find(identity); found != g_contentVerdicts.end()) return found->second;
  }
  // pread leaves the offset where the caller's next read expects it.
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t count = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  const bool secret = HoldsSecretKeyLine(std::string_view(text.data(), got));
  std::fill(text.begin(), text.end(), '\0');
  const std::lock_guard<std::mutex> hold(g_contentVerdictsLock);
  if (g_contentVerdicts.size() >= kMaxContentVerdicts) g_contentVerdicts.clear();
  g_contentVerdicts[identity] = secret;
  return secret;
}

}  // namespace

bool IsSecretKeyFile(int fd, const struct stat& info) {
  {
    const std::lock_guard<std::mutex> hold(g_loadedKeysLock);
    for (const auto& [device, inode] : g_loadedKeys) {
      if (info.st_dev == device && info.st_ino == inode) return true;
    }
  }
  if (info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > kLargestKeyFile) return false;
  return ContentHoldsSecretKey(fd, info);
}

std::string SigningKeyCredential() {
  const std::string folder = ServiceFolder("CREDENTIALS_DIRECTORY");
  if (folder.empty()) return {};
  const std::string path = folder + "/signing-key";
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? path : std::string();
}

std::string ServiceStateFolder() { return ServiceFolder("STATE_DIRECTORY"); }

std::string UpdateKeyLine(const Ed25519PublicKey& key) { return std::string(kUpdateKey) + PublicKeyToBase64(key); }

bool CreateKeyFile(const std::string& path, const Ed25519SecretKey& key, std::string& error) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.Valid()) {
    error = errno == EEXIST ? path + ": exists already; a signing key is never overwritten" : Why(path, errno);
    return false;
  }
  std::string text = std::string(kSecretKey) +
                     Base64Encode(std::string_view(reinterpret_cast<const char*>(key.Seed().data()), key.Seed().size())) +
                     "\n" + UpdateKeyLine(key.Public()) + "\n";
  // The umask can only take rights away; this makes sure no one else ever had any.
  const bool written = ::fchmod(file.Get(), 0600) == 0 && WriteAll(file.Get(), text) && ::fsync(file.Get()) == 0;
  std::fill(text.begin(), text.end(), '\0');
  if (!written || !file.Reset()) {
    error = Why(path, errno);
    ::unlink(path.c_str());
    return false;
  }
  SyncFolder(path);
  return true;
}

bool LoadKeyFile(const std::string& path, Ed25519SecretKey& key, std::string& error, std::string& warning) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!file.Valid() || ::fstat(file.Get(), &info) != 0) {
    error = Why(path, errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  if ((info.st_mode & 077) != 0) warning = path + ": others may read this signing key; chmod 600 it";
  std::string text;
  if (!ReadToEnd(file.Get(), text, kLargestKeyFile)) {
    error = Why(path, errno);
    return false;
  }
  const std::optional<std::string> secretText = LineValue(text, kSecretKey);
  const std::optional<std::string> publicText = LineValue(text, kUpdateKey);
  std::fill(text.begin(), text.end(), '\0');
  std::optional<std::string> seedBytes = secretText ? Base64Decode(*secretText) : std::nullopt;
  if (!seedBytes || seedBytes->size() != 32 || !publicText) {
    error = path + ": not a signing key file (made by update-server keygen)";
    return false;
  }
  std::array<std::uint8_t, 32> seed{};
  std::memcpy(seed.data(), seedBytes->data(), seed.size());
  std::fill(seedBytes->begin(), seedBytes->end(), '\0');
  const std::optional<Ed25519SecretKey> loaded = Ed25519SecretKey::FromSeed(seed);
  std::fill(seed.begin(), seed.end(), 0);
  if (!loaded) {
    error = path + ": the crypto library could not use the key";
    return false;
  }
  const std::optional<Ed25519PublicKey> listed = PublicKeyFromBase64(*publicText);
  if (!listed || *listed != loaded->Public()) {
    error = path + ": its update_key line does not belong to its secret key";
    return false;
  }
  key = *loaded;
  const std::lock_guard<std::mutex> hold(g_loadedKeysLock);
  g_loadedKeys.emplace_back(info.st_dev, info.st_ino);
  return true;
}

ReleaseCounter::ReleaseCounter(std::string keyPath, std::string stateFolder) : m_keyPath(std::move(keyPath)) {
  m_path = m_keyPath + ".release";
  if (stateFolder.empty()) return;
  const std::size_t slash = m_keyPath.rfind('/');
  const std::string name = slash == std::string::npos ? m_keyPath : m_keyPath.substr(slash + 1);
  std::string kept = stateFolder + "/" + name + ".release";
  if (kept != m_path) m_startPath = std::exchange(m_path, std::move(kept));
}

bool ReleaseCounter::Open(std::string& error) {
  m_lock = UniqueFd(::open(m_keyPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!m_lock.Valid() || ::flock(m_lock.Get(), LOCK_EX) != 0) {
    error = Why(m_keyPath, errno);
    return false;
  }
  if (!ReadCounter(m_path, m_release, m_signed, error)) return false;
  if (m_startPath.empty()) return true;
  std::uint64_t start = 0;
  std::optional<Sha256Digest> startSigned;
  if (!ReadCounter(m_startPath, start, startSigned, error)) return false;
  if (start > m_release) {
    m_release = start;
    m_signed = startSigned;
    m_behind = true;
  }
  return true;
}

std::optional<std::uint64_t> ReleaseCounter::ReleaseFor(const Sha256Digest& signedContent, std::string& error) {
  const bool same = m_release > 0 && m_signed && *m_signed == signedContent;
  // A counter started from the one beside the key is written at once: that one may be gone
  // by the next start.
  if (same && !m_behind) return m_release;
  if (!same && m_release == UINT64_MAX) {
    error = Path() + ": the release counter is exhausted";
    return std::nullopt;
  }
  const std::uint64_t next = same ? m_release : m_release + 1;
  const std::string text = "release=" + std::to_string(next) + "\nsigned=" + Sha256ToHex(signedContent) + "\n";
  if (!ReplaceFileAtomically(Path(), text, 0600, error)) return std::nullopt;
  m_release = next;
  m_signed = signedContent;
  m_behind = false;
  return next;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& bytes, unsigned mode, std::string& error) {
  const std::string temporary = path + ".new";
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.Valid()) {
    error = Why(temporary, errno);
    return false;
  }
  const bool written = ::fchmod(file.Get(), mode) == 0 && WriteAll(file.Get(), bytes) && ::fsync(file.Get()) == 0;
  if (!written || !file.Reset()) {
    error = Why(temporary, errno);
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = Why(path, errno);
    ::unlink(temporary.c_str());
    return false;
  }
  SyncFolder(path);
  return true;
}
