#pragma once
// Helpers shared by the test suites: temporary folders, whole-file reads and writes, and where the
// built programs are.
#include <filesystem>
#include <string>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with its content on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

// Makes `folder` the current directory for the lifetime of the object.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& folder);
  ~CurrentFolder();

 private:
  std::filesystem::path m_previous;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// Folder of the built programs (bin/) and of the test programs; from the environment CTest sets.
std::filesystem::path ProgramFolder();
std::filesystem::path TestProgramFolder();
std::filesystem::path SourceFolder();

}  // namespace testsupport
