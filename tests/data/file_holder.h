#pragma once
// Holds a file the way another program would while it uses it: Linux, a child process with an
// exclusive flock on it; Windows, a handle opened with no sharing.
#include <filesystem>
#include <memory>

class FileHolder {
 public:
  explicit FileHolder(const std::filesystem::path& path);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // True once the file is held.
  bool Held() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
