#include "tests/data/file_holder.h"

#include <windows.h>

struct FileHolder::State {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

FileHolder::FileHolder(const std::filesystem::path& path) : m_state(std::make_unique<State>()) {
  // No sharing at all: every other open of the file fails while this handle lives.
  m_state->handle = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
}

FileHolder::~FileHolder() {
  if (m_state->handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_state->handle);
}

bool FileHolder::Held() const { return m_state->handle != INVALID_HANDLE_VALUE; }
