#include <windows.h>

#include "common/files.h"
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

}  // namespace

bool FileExists(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  const FindHandle search(FindFirstFileW(path.c_str(), &found));
  return search.Valid();
}

bool DeleteFileOnce(const std::wstring& path) { return DeleteFileW(path.c_str()) != FALSE; }

bool ReplaceFileAtomically(const std::wstring& source, const std::wstring& target) {
  return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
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
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return false;
  m_handle = std::make_unique<Handle>();
  m_handle->file = std::move(file);
  return true;
}

bool OutputFile::WriteThrough(const char* bytes, std::size_t size) {
  while (size > 0) {
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(m_handle->file.Get(), bytes, wanted, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool OutputFile::SyncThrough() { return FlushFileBuffers(m_handle->file.Get()) != FALSE; }

bool OutputFile::CloseThrough() {
  const bool closed = !m_handle || m_handle->file.Reset();
  m_handle.reset();
  return closed;
}

bool OutputFile::IsOpen() const { return m_handle && m_handle->file.Valid(); }
