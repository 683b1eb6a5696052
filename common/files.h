#pragma once
// File tests and operations shared by both programs. Paths are relative to the current directory
// unless absolute.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr int kFileAttempts = 3;
inline constexpr int kFileRetryPauseMs = 1000;

// True when any directory entry matches `path` (a folder counts).
bool FileExists(const std::wstring& path);

// True when the file is absent or has been deleted; up to three attempts, 1 s apart.
bool DeleteFileWithRetry(const std::wstring& path);

// True when the file is absent or could be opened exclusively (not executed by a running process,
// not locked by another); up to three attempts, 1 s apart. A folder is never free.
bool WaitUntilFileFree(const std::wstring& path);

// One plain deletion attempt.
bool DeleteFileOnce(const std::wstring& path);

// Puts `source` in place of `target` in one step: at no moment is `target` missing. On Linux a
// replaced file keeps its mode; a new one is executable when its content is a program.
bool ReplaceFileAtomically(const std::wstring& source, const std::wstring& target);

// Identity of a file's content as the file system sees it: equal identities mean unchanged bytes
// unless someone rewrote the file within the clock's resolution while keeping its size.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  // Status change time where the platform has one (Linux): a file replaced by rename with its old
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
  bool Identity(FileIdentity& identity) const;
  bool IsOpen() const;
  void Close();

 private:
  struct Handle;
  std::unique_ptr<Handle> m_handle;
};

// A file created (or emptied) for writing, shared with nobody. Owns its handle. Writes are
// gathered into large blocks, so callers may write in small pieces.
class OutputFile {
 public:
  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Create(const std::wstring& path);
  // Takes all bytes; false on any failure (disk full included), now or at a later write.
  bool Write(const void* data, std::size_t size);
  // Puts everything written so far on the disk itself, for a file about to replace a good one.
  bool Sync();
  // Writes what is gathered and closes; false when anything failed. Safe to call when not open.
  bool Close();
  bool IsOpen() const;

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  bool FlushBlock();
  // The platform's steps.
  bool WriteThrough(const char* data, std::size_t size);
  bool SyncThrough();
  bool CloseThrough();  // also when not open

  struct Handle;
  std::unique_ptr<Handle> m_handle;
  std::unique_ptr<char[]> m_block;
  std::size_t m_blockUsed = 0;
  bool m_failed = false;
};

// Reads the whole file while holding it exclusively (Linux: a non-blocking exclusive flock).
// False when it cannot be opened or is in use.
bool ReadFileExclusive(const std::wstring& path, std::string& bytes);
