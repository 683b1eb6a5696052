#pragma once
// File tests and operations shared by both programs. Paths are relative to the current directory
// unless absolute.
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

inline constexpr int kFileAttempts = 3;
inline constexpr int kFileRetryPauseMs = 1000;

// True when any directory entry matches `path` (a folder counts).
bool FileExists(const std::wstring& path);

// True when the file is absent or has been deleted; up to three attempts, 1 s apart.
bool DeleteFileWithRetry(const std::wstring& path);

// True when the file is absent or could be opened exclusively (not executed by a running process,
// not locked by another, on Linux not held open by any other process we can see); up to three
// attempts, 1 s apart. A folder is never free.
bool WaitUntilFileFree(const std::wstring& path);

// What the last failed file operation of this thread met, for telling the player the cause.
enum class FileFaultKind { None, NotWritable, DiskFull, IsFolder, Other };
struct FileFault {
  FileFaultKind kind = FileFaultKind::None;
  std::wstring path;    // absolute
  std::wstring reason;  // the system's words, e.g. "permission denied"
};
FileFault LastFileFault();
void ClearFileFault();
// Records the platform's last error (errno / GetLastError) as this thread's fault on `path`.
void RecordFileFault(const std::wstring& path);

// `path` made absolute against the current directory.
std::wstring AbsolutePath(const std::wstring& path);
// The folder part of `path` with its trailing separator ("" for a bare name).
std::wstring FolderPart(const std::wstring& path);
// Bytes available to us on the file system that holds `folder` ("" is the current one).
std::optional<std::uint64_t> FreeSpace(const std::wstring& folder);

// Removes a leftover file of ours from an earlier run: only a regular file (never through a link;
// a link, a device or anything else of that name is left alone) or an empty folder.
void RemoveLeftover(const std::wstring& path);
// Removes `path` when it is an empty folder (never through a link); anything else stays.
void RemoveEmptyFolder(const std::wstring& path);

// Creates the missing folders of `path` (its last component is the file and is not created).
// Existing folders, and links to folders, are used as they are; a component that exists as
// anything else fails.
bool CreateFoldersFor(const std::wstring& path);

// Copies `source` into a freshly created `destination`, on the disk before this returns; false,
// with `destination` removed, on any failure.
bool CopyToFreshFile(const std::wstring& source, const std::wstring& destination);

// One plain deletion attempt.
bool DeleteFileOnce(const std::wstring& path);

// Puts `source` in place of `target` in one step: at no moment is `target` missing. A target that
// is a link is replaced itself, never its link's target. When `target` lies on another file system
// (a folder the player linked elsewhere), the bytes are copied to a fresh file beside it first.
// On Linux a replaced regular file keeps its mode without setuid, setgid and sticky bits; a new
// one (or one that replaces a link) is executable when its content is a program.
bool ReplaceFileAtomically(const std::wstring& source, const std::wstring& target);

// The platform's step of that: a rename over the target in one step.
enum class MoveResult { Moved, Failed, OtherFileSystem };
MoveResult MoveOver(const std::wstring& source, const std::wstring& target);

// Identity of a file's content as the file system sees it: equal identities mean unchanged bytes
// unless someone rewrote the file within the clock's resolution while keeping its size.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  // Status change time (Linux ctime, Windows ChangeTime): a file replaced by rename with its old
  // size and modification time kept (rsync -t does this) still shows as new.
  std::int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
bool GetFileIdentity(const std::wstring& path, FileIdentity& identity);

// A file open for reading. Owns its handle.
class InputFile {
 public:
  InputFile();
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens for reading; fails when the file is missing, not a regular file, or held exclusively by
  // another process.
  bool OpenShared(const std::wstring& path);
  // Opens for reading with no sharing: fails while another process uses the file.
  bool OpenExclusive(const std::wstring& path);
  // Bytes read (0 at the end), or -1 on an error.
  std::int64_t Read(void* buffer, std::size_t size);
  // Moves the next Read to byte `offset` from the start.
  bool Seek(std::uint64_t offset);
  bool Identity(FileIdentity& identity) const;
  bool IsOpen() const;
  void Close();

 private:
  struct Handle;
  std::unique_ptr<Handle> m_handle;
};

// A file created fresh for writing, shared with nobody. Owns its handle. Writes are gathered into
// large blocks, so callers may write in small pieces.
class OutputFile {
 public:
  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Removes whatever has the name (unless it is a folder) and creates a new file there, never
  // through a link: a link, or a second name of another file, planted at `path` is not written.
  bool Create(const std::wstring& path);
  // Opens a file we wrote earlier to add to it, never through a link: only a regular file with
  // one name and at least `keep` bytes is taken (Windows: no reparse point). Its first `keep`
  // bytes are handed to `kept` in order, anything past them is cut off (it may be half-written),
  // and writing goes on at the end. False, with nothing open, for anything else.
  bool Reopen(const std::wstring& path, std::uint64_t keep,
              const std::function<void(const char*, std::size_t)>& kept);
  // Takes all bytes; false on any failure (disk full included), now or at a later write.
  bool Write(const void* data, std::size_t size);
  // Hands everything gathered so far to the system, so that a record of how much was written holds
  // even if the process is killed next.
  bool Flush();
  // Puts everything written so far on the disk itself, for a file about to replace a good one.
  bool Sync();
  // Writes what is gathered and closes; false when anything failed. Safe to call when not open.
  bool Close();
  bool IsOpen() const;

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  bool FlushBlock();
  // The platform's steps.
  bool WriteThrough(const char* data, std::size_t size);
  bool SyncThrough();
  bool CloseThrough();  // also when not open
  bool ReopenThrough(const std::wstring& path, std::uint64_t keep,
                     const std::function<void(const char*, std::size_t)>& kept);

  struct Handle;
  std::unique_ptr<Handle> m_handle;
  std::unique_ptr<char[]> m_block;
  std::size_t m_blockUsed = 0;
  bool m_failed = false;
  std::wstring m_path;  // for naming the file in a fault
};

// Reads the whole file, in one pass, while holding it exclusively (Linux: a non-blocking exclusive
// flock). False when it cannot be opened, is in use, or holds more than `maximum` bytes.
bool ReadFileExclusive(const std::wstring& path, std::string& bytes,
                       std::size_t maximum = static_cast<std::size_t>(-1));

// One Updater per game folder: an exclusive lock on our lock file, held while this object lives
// (and never inherited by the programs we start).
class FolderLock {
 public:
  enum class Outcome { Held, Busy, Unavailable };
  FolderLock();
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Waits up to `wait` for the lock on `lockFile`. Busy: another process still holds it.
  // Unavailable: the lock file cannot be had at all (a folder we may not write to); nothing of
  // ours can be written there either, so the caller goes on without it.
  Outcome Acquire(const std::wstring& lockFile, std::chrono::milliseconds wait);
  void Release();

 private:
  struct Handle;
  std::unique_ptr<Handle> m_handle;
};
