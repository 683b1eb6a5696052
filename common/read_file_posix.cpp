#include "common/read_file_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd_posix.h"

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

}  // namespace

bool ReadToEnd(int fd, std::string& bytes, std::size_t limit) {
  bytes.clear();
  // A file within one block is read without moving its bytes: a key leaves no copy behind.
  bytes.reserve(std::min(limit, kReadBlock) + 1);
  for (;;) {
    // One byte past the limit tells a file of exactly `limit` bytes from a larger one.
    const std::size_t room = limit == kNoReadLimit ? kReadBlock : std::min(kReadBlock, limit - bytes.size() + 1);
    const std::size_t had = bytes.size();
    bytes.resize(had + room);
    const ssize_t got = ::read(fd, bytes.data() + had, room);
    bytes.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (bytes.size() > limit) {
      errno = EFBIG;
      return false;
    }
  }
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (!fd.Valid() || !ReadToEnd(fd.Get(), bytes, limit)) return std::nullopt;
  return bytes;
}
