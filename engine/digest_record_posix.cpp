/*
 * Writes a file so its path holds either its old contents or all of the new bytes: they go to a
 * fresh temporary name, are synced, closed and only then renamed over the path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/fd_posix.h"
#include "common/text.h"
#include "engine/digest_record.h"

namespace {

// Retries short writes and writes cut by a signal; any other error gives false.
bool WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(fd, bytes, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::wstring& temp, const std::wstring& path, std::string_view bytes) {
  const std::string from = ToNarrow(temp);
  const std::string to = ToNarrow(path);
  // A leftover of a killed run goes first; whatever stands at the name (a link included) is only
  // unlinked, never followed.
  ::unlink(from.c_str());
  int raw;
  do {
    raw = ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd.Valid()) return false;
  const bool written = WriteAll(fd.Get(), bytes.data(), bytes.size()) && ::fsync(fd.Get()) == 0;
  // A failed close counts as failure too, and then the temporary name is unlinked.
  if (!fd.Reset() || !written || ::rename(from.c_str(), to.c_str()) != 0) {
    ::unlink(from.c_str());
    return false;
  }
  return true;
}
