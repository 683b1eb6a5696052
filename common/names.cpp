#include "common/names.h"

#include "common/text.h"

std::string_view AsTheFileSystemReadsIt(std::string_view name);  // names_<platform>.cpp

namespace names {

std::vector<std::wstring> ReservedNames() {
  std::vector<std::wstring> reserved = LeftoverNames();
  reserved.push_back(kLockFile);
  reserved.push_back(kDigestRecordFile);
  reserved.push_back(kReleaseRecordFile);
  return reserved;
}

std::vector<std::wstring> LeftoverNames() {
  return {kTempFile, kMoveFile, kUpdater2File, kSettings2File, kUpdaterNewFile, kSettingsNewFile, kDigestRecordTempFile,
          kReleaseRecordTempFile};
}

}  // namespace names

namespace {

bool SameLettersIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool IsReservedName(std::string_view name) {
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
  const std::string_view last = AsTheFileSystemReadsIt(parts.back());
  if (SameLettersIgnoringCase(last, ToNarrow(names::kMoveFile))) return true;
  if (parts.size() != 1) return false;
  for (const std::wstring& reserved : names::ReservedNames()) {
    if (SameLettersIgnoringCase(last, ToNarrow(reserved))) return true;
  }
  return false;
}
