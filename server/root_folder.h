#pragma once
// The folder the server publishes, and the one way to open anything inside it: a path is resolved
// beneath the root, so neither ".." nor a symbolic link can lead a request out of it. The folder
// given may be a link switched to a new release, or a path that a new release is renamed onto:
// Refresh notices and moves every later request to the new folder.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/fd_posix.h"

enum class OpenOutcome {
  Opened,
  NotFound,  // no such entry, or a component is not a folder
  Outside,   // resolution would leave the root (a symbolic link pointing out of it)
  Denied,    // the file system refused access
  Failed,    // anything else
};

// One opened root folder. Work that must see one tree throughout holds one view.
class RootView {
 public:
  // The root's canonical absolute path, without a trailing slash (except for "/").
  const std::string& Path() const { return m_path; }
  // Raised with every switch to another folder.
  std::uint64_t Generation() const { return m_generation; }

  // Opens `relative` (components separated by '/', none empty, ".", ".." or absolute) with
  // `flags` (O_RDONLY implied, O_CLOEXEC added). Symbolic links, relative or absolute, are
  // followed when the file they lead to lies inside the root.
  OpenOutcome OpenBeneath(const std::string& relative, int flags, UniqueFd& fd) const;
  // A new descriptor of the root folder itself.
  UniqueFd OpenRoot() const;

  // Absolute path of `relative`, for callers that need a name rather than a descriptor.
  std::string Absolute(const std::string& relative) const;

 private:
  friend class RootFolder;
  OpenOutcome OpenByRealPath(const std::string& relative, int flags, UniqueFd& fd) const;

  UniqueFd m_fd;
  std::string m_path;
  bool m_haveOpenat2 = false;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  std::uint64_t m_generation = 0;
};

class RootFolder {
 public:
  // Opens the root; false with a reason when it is not a readable folder.
  bool Open(const std::string& path, std::string& error);

  // Looks whether the path given to Open now names another folder and, if so, opens that one.
  // True when this call switched. Costs one stat when nothing changed.
  bool Refresh() const;

  std::shared_ptr<const RootView> Current() const;

  // Resolves as on a kernel without openat2 from now on (realpath and a prefix test), so that
  // resolver can be exercised everywhere.
  void UseRealPathResolver();

  // Shorthands on the current view.
  std::string Path() const { return Current()->Path(); }
  OpenOutcome OpenBeneath(const std::string& relative, int flags, UniqueFd& fd) const {
    return Current()->OpenBeneath(relative, flags, fd);
  }
  std::string Absolute(const std::string& relative) const { return Current()->Absolute(relative); }

 private:
  static std::shared_ptr<RootView> OpenView(const std::string& path, bool realPathOnly, std::string& error);

  std::string m_given;
  bool m_realPathOnly = false;
  mutable std::mutex m_lock;  // guards m_current (the pointer, not the view, which never changes)
  mutable std::shared_ptr<const RootView> m_current;
};
