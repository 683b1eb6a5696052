#pragma once
// Owner of a POSIX file descriptor, so every exit path closes it.
#include <unistd.h>

#include <utility>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  // Gives up ownership, for a consumer that closes the descriptor itself.
  int Release() { return std::exchange(m_fd, -1); }
  // Closes the descriptor; true when there was none or close succeeded.
  bool Reset() {
    bool closed = true;
    if (m_fd >= 0) closed = ::close(m_fd) == 0;
    m_fd = -1;
    return closed;
  }

 private:
  int m_fd = -1;
};
