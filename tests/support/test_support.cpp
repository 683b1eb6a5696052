/*
 * Implements the shared test helpers: a temporary folder that removes itself, a scoped change of
 * working directory, whole-file writes and reads, two generators of repeatable test bytes, folder
 * lookups from the environment, a scoped environment variable, and polling waits. Each scoped type
 * saves what it changes in its constructor and puts it back in its destructor. WaitForGameLaunch
 * polls through ReadGameLaunches, which reads through ReadFile, so a file that is not there yet
 * counts as no launches.
 */
#include "tests/support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

TempFolder::TempFolder() {
  // Shared by every TempFolder in the process and bumped on each try, so names drawn in the same
  // tick from the same random value still differ.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  // The steady clock's tick count adds a part that changes between runs even if random_device
  // repeats a value.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // create_directory returns false when the name is already taken, and the loop then builds
  // another name, so m_path ends as a folder this object created.
  for (;;) {
    auto name = "kestrune-test-" + std::to_string(random()) + "-" + std::to_string(stamp) + "-" +
                std::to_string(counter++);
    m_path = fs::temp_directory_path() / name;
    std::error_code error;
    if (fs::create_directory(m_path, error)) break;
  }
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code error;
  fs::remove_all(m_path, error);
}

// The previous directory is captured before the switch; the throwing overload of current_path
// makes a folder that cannot be entered fail the constructor.
CurrentFolder::CurrentFolder(const fs::path& folder) : m_previous(fs::current_path()) {
  fs::current_path(folder);
}

CurrentFolder::~CurrentFolder() {
  std::error_code error;
  // Restoring through the error_code overload cannot throw from the destructor.
  fs::current_path(m_previous, error);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  // Binary mode writes the bytes unchanged, and trunc replaces any older content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Put(const fs::path& path, const std::string& bytes) {
  // create_directories also succeeds when the folders already exist.
  fs::create_directories(path.parent_path());
  WriteFile(path, bytes);
}

std::string Pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  // Bytes run from 0 to 250 and repeat every 251 positions, because 131 and 251 share no factor:
  // with seed 0 the first three are 0, 131 and 11 (262 mod 251).
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

std::string Noise(std::size_t size, std::uint32_t seed) {
  // A seeded mt19937 gives the same bytes for the same seed on every platform; each byte keeps the
  // low eight bits of one 32-bit draw.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // Streaming rdbuf copies the whole file in binary; a file that cannot be opened gives an empty
  // string.
  content << in.rdbuf();
  return content.str();
}

static fs::path FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives an empty path.
  return value ? fs::path(value) : fs::path();
}

fs::path ProgramFolder() { return FromEnvironment("KESTRUNE_BIN"); }
fs::path TestProgramFolder() { return FromEnvironment("KESTRUNE_TEST_BIN"); }
fs::path SourceFolder() { return FromEnvironment("KESTRUNE_SOURCE"); }

ScopedEnvironment::ScopedEnvironment(const std::string& name,
                                     const std::optional<std::string>& value)
    : m_name(name), m_previous(GetEnvironment(name)) {
  SetEnvironment(name, value);
}

ScopedEnvironment::~ScopedEnvironment() { SetEnvironment(m_name, m_previous); }

std::optional<std::string> GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool WaitForFile(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::error_code error;
  // The error_code overload turns a path that cannot be checked into "not there yet" instead of an
  // exception; the deadline is tested only after a miss, so the file is looked for at least once
  // even with a zero timeout.
  while (!fs::exists(path, error)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool WaitForGameLaunch(const fs::path& gameStartedFile, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms; a missing file, or one with no complete line yet, reads as no launches.
  while (ReadGameLaunches(gameStartedFile).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<GameLaunch> ReadGameLaunches(const fs::path& gameStartedFile) {
  std::vector<GameLaunch> launches;
  std::istringstream lines(ReadFile(gameStartedFile));
  std::string line;
  // Each recorded line reads "args=<args>\tcwd=<cwd>": for "args=-x\tcwd=/g" the tab is at 7, so
  // args is substr(5, 2) = "-x" and cwd starts five past the tab, after "\tcwd=".
  while (std::getline(lines, line)) {
    const std::size_t tab = line.find("\tcwd=");
    // Lines that do not start with "args=" or lack the tab, such as one not yet fully written, are
    // skipped.
    if (line.rfind("args=", 0) != 0 || tab == std::string::npos) continue;
    launches.push_back({line.substr(5, tab - 5), line.substr(tab + 5)});
  }
  return launches;
}

}  // namespace testsupport
