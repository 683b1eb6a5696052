#pragma once
// The games under the root: which folders and files make up a listing, their digests, and the
// safe way from a request's names to a file.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/md5_cache.h"
#include "server/root_folder.h"
#include "common/fd_posix.h"

struct ListedFile {
  std::string path;    // relative to its directory, '/' between folders
  std::string digest;  // 32 lower-case hexadecimal digits
};

struct ListedDir {
  std::string name;
  std::vector<ListedFile> files;  // sorted by path, never empty
};

// Something under a platform folder that the listing leaves out, and why.
struct LeftOut {
  std::string where;  // game/platform/... of the entry
  std::string why;
  bool skipped = false;  // left out on purpose (a hidden name), not a fault of the tree
};

// What a listing holds; server/listing_publisher.h writes its bodies.
struct Listing {
  std::vector<ListedDir> dirs;  // sorted by name
  std::vector<LeftOut> leftOut;
};

enum class LookupStatus {
  Ok,
  NotFound,    // no such game, platform, directory or file
  BadRequest,  // a name that is not a plain name, or that leads out of the root
  Denied,      // the file system refused access
  Failed,
};

// One folder or file name: not empty, not "." or "..", no '/', '\\' or NUL.
bool IsPlainName(std::string_view name);
// Names beginning with '.' (".git", ".htpasswd", an editor's ".swp") are never published.
bool IsHiddenName(std::string_view name);
// Plain names joined by single '/': what a file request may name below its directory.
bool IsPlainRelativePath(std::string_view path);

class GameCatalog {
 public:
  explicit GameCatalog(const RootFolder& root) : m_root(root) {}

  // Folders directly under the root, and directly under a game; sorted. Hidden names and links
  // that lead out of the root are not among them; `leadingOut`, when given, collects the latter.
  std::vector<std::string> Games(std::vector<std::string>* leadingOut = nullptr) const;
  std::vector<std::string> Platforms(const std::string& game, std::vector<std::string>* leadingOut = nullptr) const;

  LookupStatus BuildListing(const std::string& game, const std::string& platform, Listing& listing);
  // The absolute paths of the files a listing would digest, without digesting them.
  std::vector<std::string> FilesToDigest(const std::string& game, const std::string& platform);

  // Opens DIR/game/platform/dir/fileName for sending; `info` is the status of what was opened.
  LookupStatus OpenFile(const std::string& game, const std::string& platform, const std::string& dir,
                        const std::string& fileName, UniqueFd& fd, struct stat& info) const;
  // Digest of the bytes behind `fd`, opened by OpenFile under those names with status `info`;
  // nothing when the file changes while it is read.
  std::optional<std::string> DigestOpenFile(const std::string& game, const std::string& platform,
                                            const std::string& dir, const std::string& fileName, int fd,
                                            const struct stat& info);

  const Md5Cache& Cache() const { return m_md5; }
  Md5Cache& Cache() { return m_md5; }
  const RootFolder& Root() const { return m_root; }

 private:
  // `collect`, when given, gathers the paths of the files instead of digesting them.
  LookupStatus Walk(const std::string& game, const std::string& platform, Listing& listing,
                    std::vector<std::string>* collect);
  void WalkFolder(const RootView& root, int folder, const std::string& base, const std::string& prefix, int depth,
                  std::vector<ListedFile>& files, std::vector<LeftOut>& leftOut, std::vector<std::string>* collect);
  void AddFile(const RootView& root, const std::string& base, const std::string& relative, int fd, const struct stat& info,
               std::vector<ListedFile>& files, std::vector<LeftOut>& leftOut, std::vector<std::string>* collect);
  // Whether the file open as `fd` lies under a hidden name inside the root (reached by a link).
  static bool LeadsToHidden(const RootView& root, int fd);
  std::vector<std::string> SubFolders(const std::string& relative, std::vector<std::string>* leadingOut) const;

  const RootFolder& m_root;
  Md5Cache m_md5;

};
