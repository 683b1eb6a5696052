#pragma once
// The folder the server publishes, and the one way to open anything inside it: a path is resolved
// beneath the root, so neither ".." nor a symbolic link can lead a request out of it.
#include <string>

#include "common/fd_posix.h"

enum class OpenOutcome {
  Opened,
  NotFound,  // no such entry, or a component is not a folder
  Outside,   // resolution would leave the root (a symbolic link pointing out of it)
  Denied,    // the file system refused access
  Failed,    // anything else
};

class RootFolder {
 public:
  // Opens the root; false with a reason when it is not a readable folder.
  bool Open(const std::string& path, std::string& error);

  // The root's canonical absolute path, without a trailing slash (except for "/").
  const std::string& Path() const { return m_path; }

  // Opens `relative` (components separated by '/', none empty, ".", ".." or absolute) with
  // `flags` (O_RDONLY implied, O_CLOEXEC added). Symbolic links are followed only while they
  // stay inside the root.
  OpenOutcome OpenBeneath(const std::string& relative, int flags, UniqueFd& fd) const;

  // Resolves as on a kernel without openat2 from now on (realpath and a prefix test), so that
  // resolver can be exercised everywhere.
  void UseRealPathResolver() { m_haveOpenat2 = false; }

  // Absolute path of `relative`, for callers that need a name rather than a descriptor.
  std::string Absolute(const std::string& relative) const;

 private:
  OpenOutcome OpenByRealPath(const std::string& relative, int flags, UniqueFd& fd) const;

  UniqueFd m_fd;
  std::string m_path;
  bool m_haveOpenat2 = false;
};
