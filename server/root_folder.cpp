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

std::shared_ptr<RootView> RootFolder::OpenView(const std::string& path, bool realPathOnly, std::string& error) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  UniqueFd fd(::open(resolved.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  auto view = std::make_shared<RootView>();
  view->m_fd = std::move(fd);
  view->m_path = resolved.get();
  view->m_device = info.st_dev;
  view->m_inode = info.st_ino;
  // openat2 may be missing from an older kernel or refused by a sandbox; then realpath and a
  // prefix test do the same job (a link swapped in between is the publisher's own doing).
  const UniqueFd probe(OpenAt2(view->m_fd.Get(), ".", O_DIRECTORY));
  view->m_haveOpenat2 = probe.Valid() && !realPathOnly;
  return view;
}

bool RootFolder::Open(const std::string& path, std::string& error) {
  auto view = OpenView(path, m_realPathOnly, error);
  if (!view) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  m_given = path;
  m_current = std::move(view);
  return true;
}

std::shared_ptr<const RootView> RootFolder::Current() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_current;
}

void RootFolder::UseRealPathResolver() {
  m_realPathOnly = true;
  std::string error;
  if (auto view = OpenView(m_given, true, error)) {
    std::lock_guard<std::mutex> guard(m_lock);
    view->m_generation = m_current ? m_current->m_generation : 0;
    m_current = std::move(view);
  }
}

bool RootFolder::Refresh() const {
  const std::shared_ptr<const RootView> current = Current();
  struct stat info {};
  // Gone for now (a link being replaced): keep serving what is open.
  if (!current || ::stat(m_given.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_dev == current->m_device && info.st_ino == current->m_inode) return false;
  std::string error;
  auto view = OpenView(m_given, m_realPathOnly, error);
  if (!view) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  // Another request may have switched meanwhile.
  if (m_current->m_device == view->m_device && m_current->m_inode == view->m_inode) return false;
  view->m_generation = m_current->m_generation + 1;
  m_current = std::move(view);
  return true;
}

UniqueFd RootView::OpenRoot() const {
  return UniqueFd(::openat(m_fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string RootView::Absolute(const std::string& relative) const {
  if (m_path == "/") return "/" + relative;
  return m_path + "/" + relative;
}

OpenOutcome RootView::OpenBeneath(const std::string& relative, int flags, UniqueFd& fd) const {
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

OpenOutcome RootView::OpenByRealPath(const std::string& relative, int flags, UniqueFd& fd) const {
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
