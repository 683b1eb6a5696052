#include "common/files.h"

#include "common/files_steps.h"
#include "common/names.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

// The retrying operations, the same on every platform; the platform files give the single steps.

namespace {

void PauseAfterFailedAttempt() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kFileRetryPauseMs));
}

// Written and read by the thread that met the fault only.
thread_local FileFault lastFault;

}  // namespace

FileFault LastFileFault() { return lastFault; }

void ClearFileFault() { lastFault = FileFault(); }

void SetFileFault(FileFaultKind kind, const std::wstring& path, const std::wstring& reason) {
  lastFault = FileFault{kind, AbsolutePath(path), reason};
}

std::wstring FolderPart(const std::wstring& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsPathSeparator(path[i - 1])) return path.substr(0, i);
  }
  return {};
}

bool CreateFoldersFor(const std::wstring& path) {
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (!IsPathSeparator(path[i]) || IsPathSeparator(path[i - 1])) continue;
    if (!CreateFolderOnce(path.substr(0, i))) return false;
  }
  return true;
}

bool CopyToFreshFile(const std::wstring& source, const std::wstring& destination) {
  InputFile in;
  OutputFile out;
  if (!in.OpenShared(source)) {
    RecordFileFault(source);
    return false;
  }
  if (!out.Create(destination)) return false;
  static constexpr std::size_t kBlock = 256 * 1024;
  auto block = std::make_unique<char[]>(kBlock);
  for (;;) {
    const std::int64_t count = in.Read(block.get(), kBlock);
    if (count == 0) break;
    if (count < 0 || !out.Write(block.get(), static_cast<std::size_t>(count))) {
      if (count < 0) RecordFileFault(source);
      out.Close();
      DeleteFileOnce(destination);
      return false;
    }
  }
  // The copy is about to replace a good file: it must be on the disk before the move.
  const bool synced = out.Sync();
  if (!out.Close() || !synced) {
    DeleteFileOnce(destination);
    return false;
  }
  return true;
}

bool ReplaceFileAtomically(const std::wstring& source, const std::wstring& target) {
  switch (MoveOver(source, target)) {
    case MoveResult::Moved:
      return true;
    case MoveResult::Failed:
      return false;
    case MoveResult::OtherFileSystem:
      break;
  }
  // A rename cannot cross file systems: the bytes go to a fresh file beside the target first, and
  // that one is renamed over it, so the target is still never missing or half written.
  const std::wstring beside = FolderPart(target) + names::kMoveFile;
  if (!CopyToFreshFile(source, beside)) return false;
  if (MoveOver(beside, target) != MoveResult::Moved) {
    DeleteFileOnce(beside);
    return false;
  }
  DeleteFileOnce(source);
  return true;
}

bool DeleteFileWithRetry(const std::wstring& path) {
  if (!FileExists(path)) return true;
  for (int attempt = 0; attempt < kFileAttempts; ++attempt) {
    if (DeleteFileOnce(path)) return true;
    // Another process may have removed it meanwhile: absent is all the caller asks for.
    if (!FileExists(path)) return true;
    PauseAfterFailedAttempt();
  }
  return false;
}

bool WaitUntilFileFree(const std::wstring& path) {
  if (!FileExists(path)) return true;
  for (int attempt = 0; attempt < kFileAttempts; ++attempt) {
    if (IsFileFreeNow(path)) return true;
    PauseAfterFailedAttempt();
  }
  return false;
}

bool ReadFileExclusive(const std::wstring& path, std::string& bytes, std::size_t maximum) {
  InputFile file;
  if (!file.OpenExclusive(path)) return false;
  std::string content;
  char buffer[16384];
  for (;;) {
    const std::int64_t count = file.Read(buffer, sizeof(buffer));
    if (count < 0) return false;
    if (count == 0) break;
    // Past the maximum the file is refused before more of it is held.
    if (static_cast<std::uint64_t>(count) > maximum - content.size()) return false;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  bytes = std::move(content);
  return true;
}

bool OutputFile::Write(const void* data, std::size_t size) {
  if (!IsOpen() || m_failed) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (m_blockUsed == 0 && size >= kBlockSize) {
      // Whole blocks go straight through.
      const std::size_t whole = size - size % kBlockSize;
      if (!WriteThrough(bytes, whole)) return !(m_failed = true);
      bytes += whole;
      size -= whole;
      continue;
    }
    if (!m_block) m_block = std::make_unique<char[]>(kBlockSize);
    const std::size_t taken = std::min(size, kBlockSize - m_blockUsed);
    std::memcpy(m_block.get() + m_blockUsed, bytes, taken);
    m_blockUsed += taken;
    bytes += taken;
    size -= taken;
    if (m_blockUsed == kBlockSize && !FlushBlock()) return false;
  }
  return true;
}

bool OutputFile::FlushBlock() {
  if (m_blockUsed > 0 && !m_failed) {
    if (!WriteThrough(m_block.get(), m_blockUsed)) m_failed = true;
  }
  m_blockUsed = 0;
  return !m_failed;
}

bool OutputFile::Flush() { return IsOpen() && FlushBlock(); }

bool OutputFile::Reopen(const std::wstring& path, std::uint64_t keep,
                        const std::function<void(const char*, std::size_t)>& kept) {
  Close();
  m_path = path;
  return ReopenThrough(path, keep, kept);
}

bool OutputFile::Sync() {
  if (!IsOpen()) return false;
  if (!FlushBlock()) return false;
  if (!SyncThrough()) m_failed = true;
  return !m_failed;
}

bool OutputFile::Close() {
  const bool written = !IsOpen() || FlushBlock();
  const bool closed = CloseThrough();
  m_blockUsed = 0;
  m_failed = false;
  return written && closed;
}
