#pragma once
// Owners of Win32 handles, so every exit path closes them.
#include <windows.h>

#include <utility>

// A kernel handle closed with CloseHandle; `invalid` is what the opening call returns on failure.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : m_handle(handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE Get() const { return m_handle; }
  bool Valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
  // Closes the handle; true when there was none or CloseHandle succeeded.
  bool Reset() {
    bool closed = true;
    if (Valid()) closed = CloseHandle(m_handle) != FALSE;
    m_handle = nullptr;
    return closed;
  }

 private:
  HANDLE m_handle = nullptr;
};
