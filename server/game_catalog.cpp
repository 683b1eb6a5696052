/*
 * Decides what under the root is published and opens single files for requests. Every operation
 * takes one RootView snapshot from m_root.Current() and reaches the tree only through it, after
 * names are checked with IsPlainName and IsHiddenName. Walk opens a platform folder and takes each
 * subfolder as a listed directory; WalkFolder recurses through it with openat and O_NOFOLLOW,
 * resolving links through OpenBeneath, and hands every candidate file to AddFile. AddFile applies
 * the remaining filters and then either records the file's path (FilesToDigest) or digests it
 * through m_md5 (BuildListing). OpenFile and DigestOpenFile serve one named file with the same
 * hidden-name and secret-key checks.
 */
#include "server/game_catalog.h"

#include "common/file_identity_posix.h"
#include "protocol/listed_names.h"
#include "server/signing_key.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <memory>

namespace {

// Deeper than any path a listing line can carry; stops a pathological tree.
constexpr int kMaxDepth = 64;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Names in `folder`, sorted byte by byte, without "." and "..".
std::vector<std::string> ReadNames(int folder) {
  std::vector<std::string> names;
  // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a duplicate
  // keeps the caller's `folder` open. The duplicate shares its read position with `folder`, hence
  // the rewinddir before reading.
  const int copy = ::dup(folder);
  if (copy < 0) return names;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  // fdopendir did not take the descriptor when it failed, so it is closed here.
  if (!dir) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // std::string compares bytes, so the order does not depend on the file system's order.
  std::sort(names.begin(), names.end());
  return names;
}

LookupStatus FromOutcome(OpenOutcome outcome) {
  switch (outcome) {
    case OpenOutcome::Opened: return LookupStatus::Ok;
    case OpenOutcome::NotFound: return LookupStatus::NotFound;
    case OpenOutcome::Outside: return LookupStatus::BadRequest;
    case OpenOutcome::Denied: return LookupStatus::Denied;
    case OpenOutcome::Failed: break;
  }
  return LookupStatus::Failed;
}

// Whether a path of plain names has a hidden component.
bool HasHiddenComponent(std::string_view path) {
  if (IsHiddenName(path)) return true;
  // Catches a component starting with '.' after any slash, as in "maps/.git/config"; the first
  // component is checked above.
  return path.find("/.") != std::string_view::npos;
}

// Whether another process has the file open for writing: a read lease cannot be taken then. A
// file system or user that gives no leases says nothing either way. The lease is dropped at once.
// A lease is also refused for a moment while another request's lease is being broken by a writer
// that has come and gone: a few short tries tell that from a writer that still holds the file.
bool BeingWritten(int fd) {
  // Five tries with a 2 ms sleep after each refusal: a file still refused after about 10 ms counts
  // as being written.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      return false;
    }
    // Any other error, such as a file system without leases or a process that may not take one on
    // this file, counts as not being written.
    if (errno != EAGAIN) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

bool IsHiddenName(std::string_view name) { return !name.empty() && name.front() == '.'; }

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The view of length 3 includes the NUL; a plain "\0" literal would end the set before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool IsPlainRelativePath(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // An empty component from a leading, trailing or doubled slash fails IsPlainName, so "a//b",
    // "/a" and "a/" are refused, as is any "." or ".." component.
    if (!IsPlainName(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool GameCatalog::LeadsToHidden(const RootView& rootView, int fd) {
  char target[4096];
  // The /proc link gives the path of the file actually opened, with links resolved; readlink adds
  // no NUL, so `size` bounds the text, and a failed or possibly truncated read counts as not
  // hidden.
  const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) return false;
  const std::string_view path(target, static_cast<std::size_t>(size));
  const std::string& root = rootView.Path();
  if (root == "/") return HasHiddenComponent(path.substr(1));
  // A '/' must follow the root so that "/srv/root2/x" is not taken as inside "/srv/root"; a path
  // outside the root is not judged here.
  if (path.substr(0, root.size()) != root || path.size() <= root.size() + 1 || path[root.size()] != '/') return false;
  return HasHiddenComponent(path.substr(root.size() + 1));
}

std::vector<std::string> GameCatalog::SubFolders(const std::string& relative,
                                                 std::vector<std::string>* leadingOut) const {
  std::vector<std::string> folders;
  const std::shared_ptr<const RootView> root = m_root.Current();
  UniqueFd folder;
  if (relative.empty()) {
    folder = root->OpenRoot();
  } else if (root->OpenBeneath(relative, O_DIRECTORY, folder) != OpenOutcome::Opened) {
    return folders;
  }
  if (!folder.Valid()) return folders;
  for (const std::string& name : ReadNames(folder.Get())) {
    if (!IsPlainName(name) || IsHiddenName(name)) continue;
    UniqueFd sub;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    const OpenOutcome outcome = root->OpenBeneath(path, O_DIRECTORY, sub);
    // Other outcomes, such as a plain file or a broken link, drop the entry without a report; only
    // links leading out are collected.
    if (outcome == OpenOutcome::Opened) folders.push_back(name);
    if (outcome == OpenOutcome::Outside && leadingOut) leadingOut->push_back(path);
  }
  return folders;
}

std::vector<std::string> GameCatalog::Games(std::vector<std::string>* leadingOut) const {
  return SubFolders("", leadingOut);
}

std::vector<std::string> GameCatalog::Platforms(const std::string& game, std::vector<std::string>* leadingOut) const {
  // A hidden but otherwise plain game gives an empty list, like an invalid name.
  if (!IsPlainName(game) || IsHiddenName(game)) return {};
  return SubFolders(game, leadingOut);
}

std::vector<std::string> GameCatalog::FilesToDigest(const std::string& game, const std::string& platform) {
  std::vector<std::string> paths;
  // The listing is discarded: the walk runs only to fill `paths`.
  Listing listing;
  Walk(game, platform, listing, &paths);
  return paths;
}

LookupStatus GameCatalog::BuildListing(const std::string& game, const std::string& platform, Listing& listing) {
  return Walk(game, platform, listing, nullptr);
}

LookupStatus GameCatalog::Walk(const std::string& game, const std::string& platform, Listing& listing,
                               std::vector<std::string>* collect) {
  // Reset first, so a failed call leaves an empty listing rather than a stale one.
  listing = Listing{};
  if (!IsPlainName(game) || !IsPlainName(platform)) return LookupStatus::BadRequest;
  // Malformed names are refused as bad requests, while hidden ones answer as if absent.
  if (IsHiddenName(game) || IsHiddenName(platform)) return LookupStatus::NotFound;
  const std::string base = game + "/" + platform;
  // One tree throughout, even when the root is switched meanwhile.
  const std::shared_ptr<const RootView> root = m_root.Current();
  UniqueFd platformFolder;
  const OpenOutcome outcome = root->OpenBeneath(base, O_DIRECTORY, platformFolder);
  if (outcome != OpenOutcome::Opened) return FromOutcome(outcome);

  for (const std::string& name : ReadNames(platformFolder.Get())) {
    const std::string where = base + "/" + name;
    if (IsHiddenName(name)) {
      listing.leftOut.push_back({where, "hidden name; not published", true});
      continue;
    }
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW reports a link as a link; an entry that vanished since it was read is
    // skipped without a note.
    if (::fstatat(platformFolder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      listing.leftOut.push_back({where, "file outside any directory"});
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      listing.leftOut.push_back({where, "symbolic link where a directory belongs; not followed"});
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      listing.leftOut.push_back({where, "not a folder or regular file"});
      continue;
    }
    // A reason from WhyNotListable, asked here with false (AddFile asks with true), leaves the
    // whole directory out with that reason.
    if (const auto why = WhyNotListable(name, false)) {
      listing.leftOut.push_back({where, *why + "; directory left out"});
      continue;
    }
    // O_NOFOLLOW refuses the entry if it was swapped for a link since fstatat.
    UniqueFd folder(::openat(platformFolder.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) {
      listing.leftOut.push_back({where, "folder cannot be opened"});
      continue;
    }
    ListedDir dir{name, {}};
    WalkFolder(*root, folder.Get(), where, "", 0, dir.files, listing.leftOut, collect);
    // Leaving out a directory that yielded nothing keeps every listed directory non-empty.
    if (dir.files.empty()) {
      listing.leftOut.push_back({where, "directory holds no files; left out"});
      continue;
    }
    // Recursion yields a folder's files before its next sibling, so they are sorted again: "a/b"
    // comes out before "a.txt", but '.' sorts before '/', so "a.txt" is listed first.
    std::sort(dir.files.begin(), dir.files.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
    listing.dirs.push_back(std::move(dir));
  }
  return LookupStatus::Ok;
}

// Walk starts at depth 0; a subfolder whose depth would reach kMaxDepth is reported rather than
// entered.
void GameCatalog::WalkFolder(const RootView& root, int folder, const std::string& base, const std::string& prefix, int depth,
                             std::vector<ListedFile>& files, std::vector<LeftOut>& leftOut,
                             std::vector<std::string>* collect) {
  for (const std::string& name : ReadNames(folder)) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    const std::string where = base + "/" + relative;
    if (IsHiddenName(name)) {
      leftOut.push_back({where, "hidden name; not published", true});
      continue;
    }
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (const auto why = WhyNotListable(name, false)) {
        leftOut.push_back({where, *why + "; folder left out"});
      } else if (depth + 1 >= kMaxDepth) {
        leftOut.push_back({where, "folders nested too deep; left out"});
      } else {
        UniqueFd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.Valid()) {
          WalkFolder(root, sub.Get(), base, relative, depth + 1, files, leftOut, collect);
        } else {
          leftOut.push_back({where, "folder cannot be opened"});
        }
      }
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      // A link to a file inside the root is published like the file; a link leading out of the
      // root, or to a folder (which could loop), is not.
      UniqueFd target;
      // The link is resolved from the root by its full path, so OpenBeneath can tell a target
      // outside the root from a missing one.
      const OpenOutcome outcome = root.OpenBeneath(base + "/" + relative, O_NONBLOCK | O_NOCTTY, target);
      struct stat targetInfo {};
      if (outcome == OpenOutcome::Outside) {
        leftOut.push_back({where, "symbolic link leads out of the root; left out"});
      } else if (outcome != OpenOutcome::Opened || ::fstat(target.Get(), &targetInfo) != 0) {
        leftOut.push_back({where, "broken symbolic link; left out"});
      } else if (S_ISDIR(targetInfo.st_mode)) {
        leftOut.push_back({where, "symbolic link to a folder; not followed"});
      } else if (!S_ISREG(targetInfo.st_mode)) {
        leftOut.push_back({where, "not a regular file; left out"});
      } else if (LeadsToHidden(root, target.Get())) {
        // Marked as skipped on purpose, like a hidden name met directly.
        leftOut.push_back({where, "symbolic link to a hidden name; not published", true});
      } else {
        // The target's descriptor and status are used, so the bytes digested are the target's
        // while the file is listed under the link's name.
        AddFile(root, base, relative, target.Get(), targetInfo, files, leftOut, collect);
      }
      continue;
    }
    if (!S_ISREG(info.st_mode)) {
      leftOut.push_back({where, "not a regular file; left out"});
      continue;
    }
    // O_NONBLOCK keeps a FIFO swapped in after fstatat from blocking; the fstat on the open
    // descriptor checks again that it is a regular file.
    UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.Valid() || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      leftOut.push_back({where, "file cannot be read; left out"});
      continue;
    }
    AddFile(root, base, relative, file.Get(), info, files, leftOut, collect);
  }
}

void GameCatalog::AddFile(const RootView& root, const std::string& base, const std::string& relative, int fd, const struct stat& info,
                          std::vector<ListedFile>& files, std::vector<LeftOut>& leftOut,
                          std::vector<std::string>* collect) {
  const std::string where = base + "/" + relative;
  const std::size_t slash = relative.rfind('/');
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (const auto why = WhyNotListable(name, true)) {
    leftOut.push_back({where, *why + "; file left out"});
    return;
  }
  // `base` is game/platform/dir: the platform folder's client decides.
  const std::size_t platformStart = base.find('/') + 1;
  // For base "game/win/maps", platformStart is 5 and the next '/' is at 8, giving "win".
  const std::string_view platform =
      std::string_view(base).substr(platformStart, base.find('/', platformStart) - platformStart);
  if (IsClientWorkingFile(platform, relative)) {
    leftOut.push_back({where, "a name the client keeps for its own working files; file left out"});
    return;
  }
  if (IsSecretKeyFile(fd, info)) {
    leftOut.push_back({where, "holds a secret signing key; never published (move it out of the root)"});
    return;
  }
  // A file still being copied in would be listed with the digest of its first part.
  if (BeingWritten(fd)) {
    // Marked as skipped, not a fault: a later listing will include the file once no writer holds
    // it.
    leftOut.push_back({where, "being written; listed once it is closed", true});
    return;
  }
  // In collect mode an empty digest stands in, so the directory still counts as holding files.
  if (collect) {
    collect->push_back(root.Absolute(where));
    files.push_back({relative, std::string()});
    return;
  }
  // The digest of the very bytes behind `fd`, whose status the walk has just taken.
  const auto digest = m_md5.DigestOpen(root.Absolute(where), fd, IdentityOf(info));
  // Nothing comes back when the bytes read no longer match the status the walk took.
  if (!digest) {
    leftOut.push_back({where, "changed while it was read; left out", true});
    return;
  }
  files.push_back({relative, *digest});
}

LookupStatus GameCatalog::OpenFile(const std::string& game, const std::string& platform,
                                   const std::string& dir, const std::string& fileName, UniqueFd& fd,
                                   struct stat& info) const {
  info = {};
  fd.Reset();
  // Names are checked before any file system access; only fileName may hold '/' between plain
  // names.
  if (!IsPlainName(game) || !IsPlainName(platform) || !IsPlainName(dir) || !IsPlainRelativePath(fileName))
    return LookupStatus::BadRequest;
  // Hidden names answer as absent, matching what the listing leaves out.
  if (IsHiddenName(game) || IsHiddenName(platform) || IsHiddenName(dir) || HasHiddenComponent(fileName))
    return LookupStatus::NotFound;
  UniqueFd file;
  const std::shared_ptr<const RootView> root = m_root.Current();
  // O_NONBLOCK: opening a FIFO placed in the tree must not hang a request thread.
  const OpenOutcome outcome =
      root->OpenBeneath(game + "/" + platform + "/" + dir + "/" + fileName, O_NONBLOCK | O_NOCTTY, file);
  // A name leading out of the root becomes BadRequest through FromOutcome.
  if (outcome != OpenOutcome::Opened) return FromOutcome(outcome);
  if (::fstat(file.Get(), &info) != 0) return LookupStatus::Failed;
  // A non-regular file, one reached through a link to a hidden name, or a secret key answers as
  // absent, indistinguishable from a missing file.
  if (!S_ISREG(info.st_mode) || LeadsToHidden(*root, file.Get()) || IsSecretKeyFile(file.Get(), info))
    return LookupStatus::NotFound;
  // `fd` and `info` are cleared at the top, so on every failure the caller holds no descriptor.
  fd = std::move(file);
  return LookupStatus::Ok;
}

std::optional<std::string> GameCatalog::DigestOpenFile(const std::string& game, const std::string& platform,
                                                       const std::string& dir, const std::string& fileName,
                                                       int fd, const struct stat& info) {
  // The names are joined without checking them again: they are meant to be the ones OpenFile
  // accepted for this `fd` and `info`.
  return m_md5.DigestOpen(m_root.Absolute(game + "/" + platform + "/" + dir + "/" + fileName), fd, IdentityOf(info));
}
