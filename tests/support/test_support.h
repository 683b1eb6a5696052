#pragma once
// Helpers shared by the test suites: temporary folders, whole-file reads and writes, and where the
// built programs are.
#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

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
// WriteFile, making the file's folders first: a file of a published tree.
void Put(const std::filesystem::path& path, const std::string& bytes = "content");
// `size` bytes of test content that differ with `seed`.
std::string Pattern(std::size_t size, int seed);
// Pseudo-random bytes: unlike Pattern's, no stretch of one seed's bytes recurs in another's, so a
// chunk map finds nothing to reuse between them.
std::string Noise(std::size_t size, std::uint32_t seed);
std::string ReadFile(const std::filesystem::path& path);

// Folder of the built programs (bin/) and of the test programs; from the environment CTest sets.
std::filesystem::path ProgramFolder();
std::filesystem::path TestProgramFolder();
std::filesystem::path SourceFolder();

// A program's file name on this platform: "Start" or "Start.exe".
std::string ExecutableName(const std::string& program);

// Sets (or, with nullopt, removes) an environment variable for the lifetime of the object;
// programs started meanwhile inherit it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_previous;
};
void SetEnvironment(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> GetEnvironment(const std::string& name);

// Waits until `path` exists; false after `timeout`.
bool WaitForFile(const std::filesystem::path& path,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// One launch of TestGame, as it recorded it in game-started.txt of its working folder.
struct GameLaunch {
  std::string args;
  std::string cwd;
};
std::vector<GameLaunch> ReadGameLaunches(const std::filesystem::path& gameStartedFile);
// Waits until TestGame has recorded a launch there: the file appears before its line is written,
// so waiting for the file alone can read it empty.
bool WaitForGameLaunch(const std::filesystem::path& gameStartedFile,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Makes a crash on any thread end the process at once with the crash's code. Under Wine a thread
// that crashes waits for the debugger to start while the other threads run on, so a program whose
// main thread returns meanwhile exits 0 and the crash goes unreported.
void EndProcessOnCrash();

}  // namespace testsupport
