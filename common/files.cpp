#include "common/files.h"

#include <chrono>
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
