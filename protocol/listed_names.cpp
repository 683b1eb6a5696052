#include "protocol/listed_names.h"

#include <array>
#include <iterator>
#include <vector>

#include "common/ascii_case.h"
#include "protocol/client_files.h"

std::string_view AsTheFileSystemReadsIt(Platform platform, std::string_view component) {
  if (!IsWindowsPlatform(platform)) return component;  // a Linux name is taken byte for byte
  while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.remove_suffix(1);
  return component;
}

bool IsReservedName(Platform platform, std::string_view name) {
  // Path components: empty ones and "." do not move the name anywhere.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return false;
  const std::string_view last = AsTheFileSystemReadsIt(platform, parts.back());
  if (EqualsIgnoringAsciiCase(last, clientfiles::kMoveFile)) return true;
  // The first component decides at any depth: a folder "temp.dat" made for "temp.dat/x" would
  // stand where the client writes its own file, and every later run would fail on it.
  const std::string_view first = AsTheFileSystemReadsIt(platform, parts.front());
  // Asked for every line of a listing that may hold many thousands.
  static const std::array<std::vector<std::string>, std::size(kPlatforms)> reserved = [] {
    std::array<std::vector<std::string>, std::size(kPlatforms)> lists;
    for (const Platform each : kPlatforms) lists[static_cast<std::size_t>(each)] = clientfiles::ReservedNames(each);
    return lists;
  }();
  for (const std::string& known : reserved[static_cast<std::size_t>(platform)]) {
    if (EqualsIgnoringAsciiCase(first, known)) return true;
  }
  return false;
}

bool IsPlatformSafeName(Platform platform, std::string_view name) {
  if (!IsWindowsPlatform(platform)) return true;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    switch (c) {
      case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool IsAcceptableListedName(Platform platform, std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (!IsPlatformSafeName(platform, name)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) {
      // The last component names the file: empty (a trailing "/") or "." would be a folder.
      if (part.empty() || part == ".") return false;
      break;
    }
    start = slash + 1;
  }
  return !IsReservedName(platform, name);
}

bool IsClientWorkingFile(std::string_view platformValue, std::string_view relative) {
  if (const std::optional<Platform> platform = PlatformFromValue(platformValue))
    return IsReservedName(*platform, relative);
  for (const Platform platform : kPlatforms) {
    if (IsReservedName(platform, relative)) return true;
  }
  return false;
}

std::optional<std::string> WhyNotListable(std::string_view name, bool isFile) {
  if (name.find(',') != std::string_view::npos) return "name contains a comma";
  if (name.find_first_of("\r\n") != std::string_view::npos) return "name contains a line break";
  if (name.find('\\') != std::string_view::npos) return "name contains a backslash";
  if (name.find(':') != std::string_view::npos) return "name contains a colon";
  if (isFile && EqualsIgnoringAsciiCase(name, clientfiles::kTempFile)) {
    return "\"" + std::string(clientfiles::kTempFile) + "\" is the client's download file";
  }
  return std::nullopt;
}
