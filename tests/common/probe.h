#pragma once
// Helpers for the tests that start ProcessProbe (see process_probe.cpp).
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/test_support.h"

namespace probe {

inline std::filesystem::path ProgramPath() {
  return testsupport::TestProgramFolder() / testsupport::ExecutableName("ProcessProbe");
}

// Copies ProcessProbe into `folder` under `name` (platform suffix added); returns the copy.
inline std::filesystem::path CopyTo(const std::filesystem::path& folder, const std::string& name) {
  const auto target = folder / testsupport::ExecutableName(name);
  std::filesystem::copy_file(ProgramPath(), target,
                             std::filesystem::copy_options::overwrite_existing);
  return target;
}

// The key=value lines of a probe's record; "ended" maps to "1" once the probe has finished.
inline std::map<std::string, std::string> ReadRecord(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::string text = testsupport::ReadFile(path), line;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t equals = line.find('=');
    if (line == "ended")
      values["ended"] = "1";
    else if (equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return values;
}

}  // namespace probe
