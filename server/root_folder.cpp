#include "server/root_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

OpenOutcome FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return OpenOutcome::NotFound;
    case EXDEV:
      return OpenOutcome::Outside;
    case EACCES:
    case EPERM:
      return OpenOutcome::Denied;
    default:
      return OpenOutcome::Failed;
  }
}

int OpenAt2(int folder, const char* relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_RDONLY | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder, relative, &how, sizeof how));
}

}  // namespace

bool RootFolder::Open(const std::string& path, std::string& error) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  UniqueFd fd(::open(resolved.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  m_fd = std::move(fd);
  m_path = resolved.get();
  // openat2 may be missing from an older kernel or refused by a sandbox; then realpath and a
  // prefix test do the same job (a link swapped in between is the publisher's own doing).
  const UniqueFd probe(OpenAt2(m_fd.Get(), ".", O_DIRECTORY));
  m_haveOpenat2 = probe.Valid();
  return true;
}

std::string RootFolder::Absolute(const std::string& relative) const {
  if (m_path == "/") return "/" + relative;
  return m_path + "/" + relative;
}

OpenOutcome RootFolder::OpenBeneath(const std::string& relative, int flags, UniqueFd& fd) const {
  fd.Reset();
  if (relative.empty() || relative.front() == '/') return OpenOutcome::Failed;
  if (!m_haveOpenat2) return OpenByRealPath(relative, flags, fd);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int result = OpenAt2(m_fd.Get(), relative.c_str(), flags);
    if (result >= 0) {
      fd = UniqueFd(result);
      return OpenOutcome::Opened;
    }
    // An absolute link (or "..") that the kernel will not follow beneath the root may still end
    // inside it: the path-based resolver decides, so every kernel gives the same answer.
    if (errno == EXDEV) return OpenByRealPath(relative, flags, fd);
    if (errno != EAGAIN && errno != EINTR) return FromErrno(errno);
    // EAGAIN: a rename elsewhere in the tree raced the resolution; try again.
  }
  return OpenOutcome::Failed;
}

OpenOutcome RootFolder::OpenByRealPath(const std::string& relative, int flags, UniqueFd& fd) const {
  const std::string path = Absolute(relative);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return FromErrno(errno);
  const std::string real = resolved.get();
  const std::string prefix = m_path == "/" ? "/" : m_path + "/";
  if (real != m_path && real.compare(0, prefix.size(), prefix) != 0) return OpenOutcome::Outside;
  // O_NOFOLLOW: the resolved name has no link left; one appearing now is a race, not a path.
  const int result = ::open(real.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (result < 0) return FromErrno(errno);
  fd = UniqueFd(result);
  return OpenOutcome::Opened;
}
