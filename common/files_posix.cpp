#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "common/ascii_case.h"
#include "common/fd_posix.h"
#include "common/file_identity_posix.h"
#include "common/files.h"
#include "common/files_steps.h"
#include "common/text.h"

// Every descriptor is opened close-on-exec: a started program must not inherit our files, and
// with them our flock locks.

namespace {

std::string Native(const std::wstring& path) { return ToNarrow(path); }

int OpenRetryingInterrupts(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool Lock(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation | LOCK_NB);
  } while (result < 0 && errno == EINTR);
  return result == 0;
}

// A running program's file refuses to be opened for writing; nothing else tells us that it is
// being executed. Opening for writing changes nothing in the file.
bool IsBeingExecuted(const std::string& path) {
  UniqueFd probe(OpenRetryingInterrupts(path, O_WRONLY | O_NOCTTY | O_NONBLOCK));
  return !probe.Valid() && errno == ETXTBSY;
}

// Owner of a directory stream, which takes over the descriptor it is opened on.
class UniqueDir {
 public:
  explicit UniqueDir(UniqueFd fd) : m_dir(fd.Valid() ? ::fdopendir(fd.Get()) : nullptr) {
    if (m_dir) fd.Release();  // closedir closes it now
  }
  ~UniqueDir() {
    if (m_dir) ::closedir(m_dir);
  }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  DIR* Get() const { return m_dir; }

 private:
  DIR* const m_dir;
};

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

bool SameFile(int folder, const char* name, const struct stat& file) {
  struct stat info;
  return ::fstatat(folder, name, &info, 0) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino;
}

// Another process that we can see in /proc executes the file or holds it open (an interpreter
// keeps the script it runs open). Processes of other users are hidden from us, and so is their
// use of the file.
bool IsUsedByAnotherProcess(const struct stat& file) {
  UniqueFd proc(OpenRetryingInterrupts("/proc", O_RDONLY | O_DIRECTORY));
  if (!proc.Valid()) return false;
  UniqueDir processes(UniqueFd(::fcntl(proc.Get(), F_DUPFD_CLOEXEC, 0)));
  if (!processes.Get()) return false;
  const std::string self = std::to_string(::getpid());
  while (const dirent* entry = ::readdir(processes.Get())) {
    if (!IsNumber(entry->d_name) || self == entry->d_name) continue;
    UniqueFd process(::openat(proc.Get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process.Valid()) continue;  // ended meanwhile
    if (SameFile(process.Get(), "exe", file)) return true;
    UniqueDir descriptors(UniqueFd(::openat(process.Get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!descriptors.Get()) continue;  // not ours to see
    while (const dirent* fd = ::readdir(descriptors.Get())) {
      if (IsNumber(fd->d_name) && SameFile(::dirfd(descriptors.Get()), fd->d_name, file)) return true;
    }
  }
  return false;
}

std::wstring ReasonFor(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return ToWide(text);
}

FileFaultKind KindOf(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return FileFaultKind::NotWritable;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileFaultKind::DiskFull;
    case EISDIR:
      return FileFaultKind::IsFolder;
    default:
      return FileFaultKind::Other;
  }
}

}  // namespace

void RecordFileFault(const std::wstring& path) {
  const int error = errno;
  SetFileFault(KindOf(error), path, ReasonFor(error));
  errno = error;
}

std::wstring AbsolutePath(const std::wstring& path) {
  if (!path.empty() && path[0] == L'/') return path;
  std::string folder(4096, '\0');
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) return path;
    folder.resize(folder.size() * 2);
  }
  folder.resize(std::strlen(folder.c_str()));
  if (path.empty()) return ToWide(folder);
  if (folder != "/") folder += '/';
  return ToWide(folder) + path;
}

bool IsPathSeparator(wchar_t c) { return c == L'/'; }

std::optional<std::uint64_t> FreeSpace(const std::wstring& folder) {
  struct statvfs info;
  const std::string native = folder.empty() ? std::string(".") : ToNarrow(folder);
  if (::statvfs(native.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void RemoveEmptyFolder(const std::wstring& path) {
  const std::string native = ToNarrow(path);
  struct stat info;
  // rmdir takes only an empty folder, and a link to one is not a folder to lstat.
  if (::lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) ::rmdir(native.c_str());
}

void RemoveLeftover(const std::wstring& path) {
  const std::string native = ToNarrow(path);
  struct stat info;
  if (::lstat(native.c_str(), &info) != 0) return;
  // A link is never followed nor removed here: only names we made ourselves go.
  if (S_ISREG(info.st_mode)) {
    ::unlink(native.c_str());
  } else if (S_ISDIR(info.st_mode)) {
    ::rmdir(native.c_str());  // only when empty; a folder with content is the player's
  }
}

bool CreateFolderOnce(const std::wstring& path) {
  const std::string native = ToNarrow(path);
  if (::mkdir(native.c_str(), 0777) == 0) return true;
  const int error = errno;
  struct stat info;
  // A folder, or the player's link to one, is used as it is.
  if (error == EEXIST && ::stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  errno = error == EEXIST ? ENOTDIR : error;
  RecordFileFault(path);
  return false;
}

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                        static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  identity.changedNs = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 +
                       static_cast<std::int64_t>(info.st_ctim.tv_nsec);
  return identity;
}

namespace {

// The process's umask, read without changing it (umask() would race with other threads).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// A program (ELF image or script) becomes executable; anything else is plain data.
mode_t ModeForNewFile(int fd) {
  char head[4] = {};
  const ssize_t count = ::pread(fd, head, sizeof(head), 0);
  const bool elf = count >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
  const bool script = count >= 2 && head[0] == '#' && head[1] == '!';
  return ((elf || script) ? 0755 : 0644) & ~CurrentUmask();
}

}  // namespace

bool FileExists(const std::wstring& path) {
  struct stat info;
  return ::lstat(Native(path).c_str(), &info) == 0;
}

bool DeleteFileOnce(const std::wstring& path) { return ::unlink(Native(path).c_str()) == 0; }

MoveResult MoveOver(const std::wstring& source, const std::wstring& target) {
  const std::string from = Native(source);
  const std::string to = Native(target);
  // The mode is set on our own descriptor of our own file, never through a name that could have
  // become a link meanwhile.
  UniqueFd fd(OpenRetryingInterrupts(from, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  struct stat info;
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd.Valid()) errno = EINVAL;
    RecordFileFault(source);
    return MoveResult::Failed;
  }
  // The old file's own mode (lstat: a link's target says nothing about the file we replace),
  // without setuid, setgid and sticky: those were granted to other bytes.
  struct stat existing;
  const mode_t mode = ::lstat(to.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                          ? (existing.st_mode & 0777)
                          : ModeForNewFile(fd.Get());
  if (::fchmod(fd.Get(), mode) != 0) {
    RecordFileFault(source);
    return MoveResult::Failed;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return MoveResult::Moved;
  if (errno == EXDEV) return MoveResult::OtherFileSystem;
  RecordFileFault(target);
  return MoveResult::Failed;
}

bool GetFileIdentity(const std::wstring& path, FileIdentity& identity) {
  struct stat info;
  if (::stat(Native(path).c_str(), &info) != 0) return false;
  identity = IdentityOf(info);
  return true;
}

// ---- InputFile ----

struct InputFile::Handle {
  UniqueFd fd;  // holds a flock (shared or exclusive) for as long as it is open
};

InputFile::InputFile() = default;
InputFile::~InputFile() = default;

namespace {

// Opens a regular file for reading and takes the flock `operation` on it without waiting. Every
// open here is non-blocking: a FIFO planted at the name must not hang us.
UniqueFd OpenLocked(const std::string& path, int operation) {
  UniqueFd fd(OpenRetryingInterrupts(path, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) return {};
  struct stat info;
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (!Lock(fd.Get(), operation)) return {};
  return fd;
}

}  // namespace

bool InputFile::OpenShared(const std::wstring& path) {
  Close();
  UniqueFd fd = OpenLocked(Native(path), LOCK_SH);
  if (!fd.Valid()) return false;
  // Our readers go through the file front to back in large blocks.
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  m_handle = std::make_unique<Handle>();
  m_handle->fd = std::move(fd);
  return true;
}

bool IsFileFreeNow(const std::wstring& path) {
  InputFile file;
  if (!file.OpenExclusive(path)) return false;
  struct stat info;
  if (::stat(Native(path).c_str(), &info) != 0) return false;
  return !IsUsedByAnotherProcess(info);
}

bool InputFile::OpenExclusive(const std::wstring& path) {
  Close();
  const std::string native = Native(path);
  if (IsBeingExecuted(native)) return false;
  UniqueFd fd = OpenLocked(native, LOCK_EX);
  if (!fd.Valid()) return false;
  m_handle = std::make_unique<Handle>();
  m_handle->fd = std::move(fd);
  return true;
}

std::int64_t InputFile::Read(void* buffer, std::size_t size) {
  if (!IsOpen()) return -1;
  ssize_t count;
  do {
    count = ::read(m_handle->fd.Get(), buffer, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

bool InputFile::Seek(std::uint64_t offset) {
  return IsOpen() && offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
         ::lseek(m_handle->fd.Get(), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool InputFile::Identity(FileIdentity& identity) const {
  struct stat info;
  if (!IsOpen() || ::fstat(m_handle->fd.Get(), &info) != 0) return false;
  identity = IdentityOf(info);
  return true;
}

bool InputFile::IsOpen() const { return m_handle && m_handle->fd.Valid(); }

void InputFile::Close() { m_handle.reset(); }

// ---- OutputFile ----

struct OutputFile::Handle {
  UniqueFd fd;  // holds an exclusive flock while open
};

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() { Close(); }

bool OutputFile::Create(const std::wstring& path) {
  Close();
  m_path = path;
  const std::string native = Native(path);
  // Whatever has the name goes first (a link, a second name of someone's file, an old leftover),
  // so that the file we write is a new one of our own. A folder is never removed.
  UniqueFd fd;
  for (int attempt = 0; attempt < 2 && !fd.Valid(); ++attempt) {
    struct stat existing;
    if (::lstat(native.c_str(), &existing) == 0) {
      if (S_ISDIR(existing.st_mode)) {
        errno = EISDIR;
        RecordFileFault(path);
        return false;
      }
      if (::unlink(native.c_str()) != 0 && errno != ENOENT) {
        RecordFileFault(path);
        return false;
      }
    }
    // Private until its mode is set on the move into place.
    fd = UniqueFd(OpenRetryingInterrupts(native, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600));
    // Someone made the name again between the two steps: one more try, then give up.
    if (!fd.Valid() && errno != EEXIST) break;
  }
  if (!fd.Valid()) {
    RecordFileFault(path);
    return false;
  }
  Lock(fd.Get(), LOCK_EX);  // a new file: nobody else can hold it
  m_handle = std::make_unique<Handle>();
  m_handle->fd = std::move(fd);
  return true;
}

bool OutputFile::ReopenThrough(const std::wstring& path, std::uint64_t keep,
                               const std::function<void(const char*, std::size_t)>& kept) {
  UniqueFd fd(OpenRetryingInterrupts(Native(path), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  struct stat info;
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      static_cast<std::uint64_t>(info.st_size) < keep || !Lock(fd.Get(), LOCK_EX)) {
    return false;
  }
  // O_NONBLOCK only kept the open from hanging on a FIFO; a regular file ignores it.
  auto buffer = std::make_unique<char[]>(kBlockSize);
  std::uint64_t offset = 0;
  while (offset < keep) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, keep - offset));
    const ssize_t count = ::pread(fd.Get(), buffer.get(), want, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    kept(buffer.get(), static_cast<std::size_t>(count));
    offset += static_cast<std::uint64_t>(count);
  }
  if (::ftruncate(fd.Get(), static_cast<off_t>(keep)) != 0 ||
      ::lseek(fd.Get(), static_cast<off_t>(keep), SEEK_SET) != static_cast<off_t>(keep)) {
    return false;
  }
  m_handle = std::make_unique<Handle>();
  m_handle->fd = std::move(fd);
  return true;
}

bool OutputFile::WriteThrough(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(m_handle->fd.Get(), bytes, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      RecordFileFault(m_path);
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool OutputFile::SyncThrough() {
  if (::fsync(m_handle->fd.Get()) == 0) return true;
  RecordFileFault(m_path);
  return false;
}

bool OutputFile::CloseThrough() {
  const bool closed = !m_handle || m_handle->fd.Reset();
  if (!closed) RecordFileFault(m_path);
  m_handle.reset();
  return closed;
}

bool OutputFile::IsOpen() const { return m_handle && m_handle->fd.Valid(); }

// ---- FolderLock ----

struct FolderLock::Handle {
  UniqueFd fd;  // holds the exclusive flock that keeps other Updaters out of the folder
};

FolderLock::FolderLock() = default;
FolderLock::~FolderLock() = default;

namespace {

// The lock file is shared by every Updater, so it is opened, never replaced: removing it while
// another process holds its lock would let a third one in. It is never written either.
UniqueFd OpenLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(OpenRetryingInterrupts(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644));
    // A folder we may not write to may still hold the file from an earlier run.
    if (!fd.Valid() && (errno == EACCES || errno == EROFS)) {
      fd = UniqueFd(OpenRetryingInterrupts(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    }
    if (fd.Valid()) {
      struct stat info;
      if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
      return fd;
    }
    // A link planted at our name is removed, not followed.
    if (errno != ELOOP || ::unlink(path.c_str()) != 0) return {};
  }
  return {};
}

}  // namespace

FolderLock::Outcome FolderLock::Acquire(const std::wstring& lockFile, std::chrono::milliseconds wait) {
  Release();
  UniqueFd fd = OpenLockFile(Native(lockFile));
  if (!fd.Valid()) return Outcome::Unavailable;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!Lock(fd.Get(), LOCK_EX)) {
    if (errno != EWOULDBLOCK) return Outcome::Unavailable;
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::Busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  m_handle = std::make_unique<Handle>();
  m_handle->fd = std::move(fd);
  return Outcome::Held;
}

void FolderLock::Release() { m_handle.reset(); }
