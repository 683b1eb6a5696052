#include "tests/support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

TempFolder::TempFolder() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    auto name = "kestrune-test-" + std::to_string(random()) + "-" + std::to_string(stamp) + "-" +
                std::to_string(counter++);
    m_path = fs::temp_directory_path() / name;
    std::error_code error;
    if (fs::create_directory(m_path, error)) break;
  }
}

TempFolder::~TempFolder() {
  std::error_code error;
  fs::remove_all(m_path, error);
}

CurrentFolder::CurrentFolder(const fs::path& folder) : m_previous(fs::current_path()) {
  fs::current_path(folder);
}

CurrentFolder::~CurrentFolder() {
  std::error_code error;
  fs::current_path(m_previous, error);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

static fs::path FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? fs::path(value) : fs::path();
}

fs::path ProgramFolder() { return FromEnvironment("KESTRUNE_BIN"); }
fs::path TestProgramFolder() { return FromEnvironment("KESTRUNE_TEST_BIN"); }
fs::path SourceFolder() { return FromEnvironment("KESTRUNE_SOURCE"); }

}  // namespace testsupport
