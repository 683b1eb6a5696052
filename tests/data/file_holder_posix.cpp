/*
 * Holds a file under an exclusive flock in a forked child, so that the lock belongs to another
 * process. Two pipes join them: the child writes one byte on ready once it holds the lock, then
 * reads release until the parent closes its end. The constructor blocks until that byte arrives or
 * the child exits, and the destructor closes release and reaps the child.
 */
#include "tests/data/file_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct FileHolder::State {
  pid_t child = -1;
  int release = -1;  // closing it tells the child to let go
  bool held = false;
};

FileHolder::FileHolder(const std::filesystem::path& path) : m_state(std::make_unique<State>()) {
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    char ignored;
    while (::read(release[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  m_state->release = release[1];
  if (child < 0) {
    ::close(ready[0]);
    CloseFd(m_state->release);
    return;
  }
  m_state->child = child;
  char byte = 0;
  // A read of zero bytes means the child exited without locking the file, so Held stays false.
  m_state->held = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
}

FileHolder::~FileHolder() {
  CloseFd(m_state->release);
  if (m_state->child > 0) {
    int status = 0;
    ::waitpid(m_state->child, &status, 0);
  }
}

bool FileHolder::Held() const { return m_state->held; }
