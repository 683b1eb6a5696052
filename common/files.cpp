#include "common/files.h"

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

bool CanOpenExclusively(const std::wstring& path) {
  InputFile file;
  return file.OpenExclusive(path);
}

}  // namespace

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
    if (CanOpenExclusively(path)) return true;
    PauseAfterFailedAttempt();
  }
  return false;
}

bool ReadFileExclusive(const std::wstring& path, std::string& bytes) {
  InputFile file;
  if (!file.OpenExclusive(path)) return false;
  std::string content;
  char buffer[16384];
  for (;;) {
    const std::int64_t count = file.Read(buffer, sizeof(buffer));
    if (count < 0) return false;
    if (count == 0) break;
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
