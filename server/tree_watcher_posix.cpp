#include "server/tree_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "common/fd_posix.h"

namespace {

// Everything that can change what a listing says: names appearing, going or moving, content
// written, and modes or links changed. IN_DONT_FOLLOW: a link to a folder is published as nothing,
// and following it could leave the tree.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool Vanished(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

struct TreeWatcher::State {
  std::string root;
  UniqueFd inotify;
  std::unordered_map<int, std::string> folders;  // watch descriptor -> folder relative to root
  int rootWatch = -1;
  bool lost = false;
  std::string lostReason;

  std::string Absolute(const std::string& relative) const {
    if (relative.empty()) return root;
    return root == "/" ? "/" + relative : root + "/" + relative;
  }

  void Lose(std::string reason) {
    lost = true;
    lostReason = std::move(reason);
    folders.clear();
    inotify.Reset();
  }

  std::string Failure(const std::string& relative, int error) const {
    std::string reason = "cannot watch " + Absolute(relative) + ": " + std::strerror(error);
    if (error == ENOSPC) reason += " (raise fs.inotify.max_user_watches)";
    return reason;
  }

  // Watches `top` and every folder below it, recording them in `into`. A folder that vanishes
  // on the way is skipped: its parent's watch has noted that. False (with `error`) when a folder
  // that exists cannot be watched.
  bool WatchTree(const std::string& top, std::unordered_map<int, std::string>& into, std::string& error) {
    std::deque<std::string> pending{top};
    while (!pending.empty()) {
      const std::string folder = std::move(pending.front());
      pending.pop_front();
      const int watch = ::inotify_add_watch(inotify.Get(), Absolute(folder).c_str(), kWatchMask);
      if (watch < 0) {
        if (Vanished(errno) && !folder.empty()) continue;
        error = Failure(folder, errno);
        return false;
      }
      into[watch] = folder;
      if (folder.empty()) rootWatch = watch;
      // Listed after the watch is in place, so a sub-folder made meanwhile is either listed here
      // or noted by the watch.
      const int fd = ::open(Absolute(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (Vanished(errno) || errno == ELOOP) continue;
        error = Failure(folder, errno);
        return false;
      }
      std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
      if (!dir) {
        ::close(fd);
        error = Failure(folder, errno);
        return false;
      }
      while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat info {};
          isFolder = ::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(info.st_mode);
        }
        if (isFolder) pending.push_back(folder.empty() ? std::string(name) : folder + "/" + std::string(name));
      }
    }
    return true;
  }

  // Watches the whole tree afresh: after lost notes, or when folders moved and the recorded
  // paths no longer hold. Watches of folders no longer in the tree are dropped.
  bool Rescan() {
    std::unordered_map<int, std::string> fresh;
    std::string error;
    if (!WatchTree("", fresh, error)) {
      Lose(error);
      return false;
    }
    for (const auto& [watch, folder] : folders)
      if (!fresh.count(watch)) ::inotify_rm_watch(inotify.Get(), watch);
    folders = std::move(fresh);
    return true;
  }
};

TreeWatcher::TreeWatcher() : m_state(std::make_unique<State>()) {}

TreeWatcher::~TreeWatcher() = default;

bool TreeWatcher::Start(const std::string& root, std::string& error) {
  State& state = *m_state;
  state = State{};
  state.root = root;
  state.inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state.inotify.Valid()) {
    error = std::string("inotify: ") + std::strerror(errno);
    state.Lose(error);
    return false;
  }
  if (!state.WatchTree("", state.folders, error)) {
    state.Lose(error);
    return false;
  }
  return true;
}

const std::string& TreeWatcher::LostReason() const { return m_state->lostReason; }

TreeWatcher::Changes TreeWatcher::Look() {
  State& state = *m_state;
  if (state.lost || !state.inotify.Valid()) {
    if (!state.lost) state.Lose("not watching");
    return Changes::Lost;
  }
  bool changed = false;
  bool rescan = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(state.inotify.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      state.Lose(std::string("reading the change notes: ") + std::strerror(errno));
      return Changes::Lost;
    }
    if (got == 0) break;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      const char* name = buffer + offset + sizeof event;
      offset += static_cast<ssize_t>(sizeof event + event.len);
      changed = true;
      if (event.mask & IN_Q_OVERFLOW) {
        rescan = true;
        continue;
      }
      if (event.wd == state.rootWatch && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
        state.Lose("the published folder was moved or deleted");
        return Changes::Lost;
      }
      if (event.mask & IN_IGNORED) {
        state.folders.erase(event.wd);
        continue;
      }
      if (!(event.mask & IN_ISDIR) || event.len == 0) continue;
      if (event.mask & IN_MOVED_FROM) {
        // The folder's watches now carry stale paths (or lie outside the tree).
        rescan = true;
        continue;
      }
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        const auto parent = state.folders.find(event.wd);
        if (parent == state.folders.end()) {
          rescan = true;
          continue;
        }
        const std::string child(name, ::strnlen(name, event.len));
        const std::string relative = parent->second.empty() ? child : parent->second + "/" + child;
        std::string error;
        if (!state.WatchTree(relative, state.folders, error)) {
          state.Lose(error);
          return Changes::Lost;
        }
      }
    }
  }
  if (rescan && !state.Rescan()) return Changes::Lost;
  return changed ? Changes::Some : Changes::None;
}
