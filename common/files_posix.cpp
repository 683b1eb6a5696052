#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/fd_posix.h"
#include "common/file_identity_posix.h"
#include "common/files.h"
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

}  // namespace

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
mode_t ModeForNewFile(const std::string& source) {
  char head[4] = {};
  ssize_t count = 0;
  UniqueFd fd(OpenRetryingInterrupts(source, O_RDONLY | O_NOCTTY));
  if (fd.Valid()) count = ::pread(fd.Get(), head, sizeof(head), 0);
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

bool ReplaceFileAtomically(const std::wstring& source, const std::wstring& target) {
  const std::string from = Native(source);
  const std::string to = Native(target);
  struct stat existing;
  const mode_t mode = ::stat(to.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                          : ModeForNewFile(from);
  if (::chmod(from.c_str(), mode) != 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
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
  // Lock first, empty second: a file someone else holds is left as it is.
  UniqueFd fd(OpenRetryingInterrupts(Native(path), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd.Valid()) return false;
  struct stat info;
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!Lock(fd.Get(), LOCK_EX) || ::ftruncate(fd.Get(), 0) != 0) return false;
  m_handle = std::make_unique<Handle>();
  m_handle->fd = std::move(fd);
  return true;
}

bool OutputFile::WriteThrough(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(m_handle->fd.Get(), bytes, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool OutputFile::SyncThrough() { return ::fsync(m_handle->fd.Get()) == 0; }

bool OutputFile::CloseThrough() {
  const bool closed = !m_handle || m_handle->fd.Reset();
  m_handle.reset();
  return closed;
}

bool OutputFile::IsOpen() const { return m_handle && m_handle->fd.Valid(); }
