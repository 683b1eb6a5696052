#include <windows.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/files_steps.h"
#include "common/handle_win32.h"

namespace {

constexpr std::int64_t kUnixEpochIn100Ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01

std::uint64_t Combine(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

bool IdentityOf(HANDLE file, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode = Combine(info.nFileIndexHigh, info.nFileIndexLow);
  identity.size = Combine(info.nFileSizeHigh, info.nFileSizeLow);
  const auto written = static_cast<std::int64_t>(
      Combine(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  identity.modifiedNs = (written - kUnixEpochIn100Ns) * 100;
  // The change time catches a file replaced with its old size and write time kept.
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic))) {
    identity.changedNs = (basic.ChangeTime.QuadPart - kUnixEpochIn100Ns) * 100;
  }
  return true;
}

// Opens an existing regular file for reading with the given sharing; a folder never opens.
UniqueHandle OpenForReading(const std::wstring& path, DWORD share, DWORD flags) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | flags, nullptr));
  return file;
}

// A running program's file refuses to be opened for writing. Windows refuses the exclusive open
// for reading as well, but Wine grants that one, so the write test is what catches a running game
// there. Opening an existing file for writing changes nothing in it.
bool IsBeingExecuted(const std::wstring& path) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return !file.Valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// A directory search, closed with FindClose rather than CloseHandle.
class FindHandle {
 public:
  explicit FindHandle(HANDLE search) : m_search(search) {}
  ~FindHandle() {
    if (Valid()) FindClose(m_search);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool Valid() const { return m_search != INVALID_HANDLE_VALUE; }

 private:
  const HANDLE m_search;
};

FileFaultKind KindOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return FileFaultKind::NotWritable;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FileFaultKind::DiskFull;
    default:
      return FileFaultKind::Other;
  }
}

std::wstring ReasonFor(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return L"access denied";
    case ERROR_WRITE_PROTECT:
      return L"the disk is write-protected";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return L"the disk is full";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return L"the file is in use";
    case ERROR_PATH_NOT_FOUND:
      return L"the folder does not exist";
    case ERROR_DIRECTORY:
      return L"a folder of that name is in the way";
    default:
      return L"error " + std::to_wstring(error);
  }
}

constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

bool IsReparsePoint(DWORD attributes) {
  return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Records `error` as this thread's fault, keeping it as the last error for the caller.
void RecordError(const std::wstring& path, DWORD error) {
  SetFileFault(error == ERROR_DIRECTORY ? FileFaultKind::IsFolder : KindOf(error), path, ReasonFor(error));
  SetLastError(error);
}

}  // namespace

void RecordFileFault(const std::wstring& path) { RecordError(path, GetLastError()); }

std::wstring AbsolutePath(const std::wstring& path) {
  const wchar_t* relative = path.empty() ? L"." : path.c_str();
  std::wstring full(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = GetFullPathNameW(relative, static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
  return path;
}

bool IsPathSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

std::optional<std::uint64_t> FreeSpace(const std::wstring& folder) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(folder.empty() ? nullptr : folder.c_str(), &available, nullptr, nullptr)) {
    return std::nullopt;
  }
  return available.QuadPart;
}

void RemoveEmptyFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // RemoveDirectoryW takes only an empty folder; a junction or link is left alone.
  if (attributes != kNoAttributes && !IsReparsePoint(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    RemoveDirectoryW(path.c_str());
  }
}

void RemoveLeftover(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A link is never followed nor removed here: only names we made ourselves go.
  if (attributes == kNoAttributes || IsReparsePoint(attributes)) return;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(path.c_str());  // only when empty; a folder with content is the player's
  } else {
    DeleteFileW(path.c_str());
  }
}

bool CreateFolderOnce(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A folder, or the player's link to one, is used as it is.
  if (error == ERROR_ALREADY_EXISTS && attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return true;
  }
  RecordError(path, error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error);
  return false;
}

bool IsFileFreeNow(const std::wstring& path) {
  InputFile file;
  return file.OpenExclusive(path);
}

bool FileExists(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  const FindHandle search(FindFirstFileW(path.c_str(), &found));
  return search.Valid();
}

bool DeleteFileOnce(const std::wstring& path) { return DeleteFileW(path.c_str()) != FALSE; }

MoveResult MoveOver(const std::wstring& source, const std::wstring& target) {
  // Only a file of our own moves; a link planted at its name does not. A target that is a link
  // is replaced itself.
  if (IsReparsePoint(GetFileAttributesW(source.c_str()))) {
    RecordError(source, ERROR_ACCESS_DENIED);
    return MoveResult::Failed;
  }
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return MoveResult::Moved;
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_SAME_DEVICE) return MoveResult::OtherFileSystem;
  RecordError(target, error);
  return MoveResult::Failed;
}

bool GetFileIdentity(const std::wstring& path, FileIdentity& identity) {
  // No access rights asked: only attributes are read, so no other opener is disturbed.
  UniqueHandle file(CreateFileW(path.c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.Valid() && IdentityOf(file.Get(), identity);
}

// ---- InputFile ----

struct InputFile::Handle {
  UniqueHandle file;
};

InputFile::InputFile() = default;
InputFile::~InputFile() = default;

bool InputFile::OpenShared(const std::wstring& path) {
  Close();
  // Others may read, write or delete meanwhile, as with the C runtime's fopen; a file that
  // somebody holds with no sharing refuses us.
  UniqueHandle file = OpenForReading(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     FILE_FLAG_SEQUENTIAL_SCAN);
  if (!file.Valid()) return false;
  m_handle = std::make_unique<Handle>();
  m_handle->file = std::move(file);
  return true;
}

bool InputFile::OpenExclusive(const std::wstring& path) {
  Close();
  if (IsBeingExecuted(path)) return false;
  UniqueHandle file = OpenForReading(path, 0, 0);
  if (!file.Valid()) return false;
  m_handle = std::make_unique<Handle>();
  m_handle->file = std::move(file);
  return true;
}

std::int64_t InputFile::Read(void* buffer, std::size_t size) {
  if (!IsOpen()) return -1;
  const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD count = 0;
  if (!ReadFile(m_handle->file.Get(), buffer, wanted, &count, nullptr)) return -1;
  return count;
}

bool InputFile::Seek(std::uint64_t offset) {
  if (!IsOpen() || offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) return false;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(m_handle->file.Get(), to, nullptr, FILE_BEGIN) != 0;
}

bool InputFile::Identity(FileIdentity& identity) const {
  return IsOpen() && IdentityOf(m_handle->file.Get(), identity);
}

bool InputFile::IsOpen() const { return m_handle && m_handle->file.Valid(); }

void InputFile::Close() { m_handle.reset(); }

// ---- OutputFile ----

struct OutputFile::Handle {
  UniqueHandle file;
};

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() { Close(); }

bool OutputFile::Create(const std::wstring& path) {
  Close();
  m_path = path;
  // Whatever has the name goes first (a link, a second name of someone's file, an old leftover),
  // so that the file we write is a new one of our own. A folder is never removed; a link to one
  // is, which leaves the folder it points to alone.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != kNoAttributes) {
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder && !IsReparsePoint(attributes)) {
      RecordError(path, ERROR_DIRECTORY);
      return false;
    }
    const BOOL removed = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) {
      RecordFileFault(path);
      return false;
    }
  }
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) {
    RecordFileFault(path);
    return false;
  }
  // Made between our two steps by someone else: not ours to write.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.Get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      info.nNumberOfLinks != 1) {
    RecordError(path, ERROR_ACCESS_DENIED);
    return false;
  }
  m_handle = std::make_unique<Handle>();
  m_handle->file = std::move(file);
  return true;
}

bool OutputFile::ReopenThrough(const std::wstring& path, std::uint64_t keep,
                               const std::function<void(const char*, std::size_t)>& kept) {
  // The reparse point itself is opened, never what it points to, and then refused.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.Valid() || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      info.nNumberOfLinks != 1 || Combine(info.nFileSizeHigh, info.nFileSizeLow) < keep) {
    return false;
  }
  auto buffer = std::make_unique<char[]>(kBlockSize);
  std::uint64_t offset = 0;
  while (offset < keep) {
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(kBlockSize, keep - offset));
    DWORD count = 0;
    if (!ReadFile(file.Get(), buffer.get(), want, &count, nullptr) || count == 0) return false;
    kept(buffer.get(), count);
    offset += count;
  }
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(keep);
  if (!SetFilePointerEx(file.Get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(file.Get())) return false;
  m_handle = std::make_unique<Handle>();
  m_handle->file = std::move(file);
  return true;
}

bool OutputFile::WriteThrough(const char* bytes, std::size_t size) {
  while (size > 0) {
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(m_handle->file.Get(), bytes, wanted, &written, nullptr) || written == 0) {
      RecordFileFault(m_path);
      return false;
    }
    bytes += written;
    size -= written;
  }
  return true;
}

bool OutputFile::SyncThrough() {
  if (FlushFileBuffers(m_handle->file.Get())) return true;
  RecordFileFault(m_path);
  return false;
}

bool OutputFile::CloseThrough() {
  const bool closed = !m_handle || m_handle->file.Reset();
  if (!closed) RecordFileFault(m_path);
  m_handle.reset();
  return closed;
}

bool OutputFile::IsOpen() const { return m_handle && m_handle->file.Valid(); }

// ---- FolderLock ----

struct FolderLock::Handle {
  UniqueHandle file;  // holds the exclusive byte-range lock that keeps other Updaters out
};

FolderLock::FolderLock() = default;
FolderLock::~FolderLock() = default;

namespace {

// The lock file is shared by every Updater, so it is opened, never replaced, and never written.
UniqueHandle OpenLockFile(const std::wstring& path) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // A folder we may not write to may still hold the file from an earlier run.
  if (!file.Valid() && GetLastError() == ERROR_ACCESS_DENIED) {
    file = UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.Valid() || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return {};
  }
  return file;
}

}  // namespace

FolderLock::Outcome FolderLock::Acquire(const std::wstring& lockFile, std::chrono::milliseconds wait) {
  Release();
  UniqueHandle file = OpenLockFile(lockFile);
  if (!file.Valid()) return Outcome::Unavailable;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED start = {};
    if (LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start)) break;
    if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) return Outcome::Unavailable;
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::Busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  m_handle = std::make_unique<Handle>();
  m_handle->file = std::move(file);
  return Outcome::Held;
}

void FolderLock::Release() { m_handle.reset(); }
