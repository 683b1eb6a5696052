#include "common/names.h"

#include "common/ascii_case.h"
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
  std::vector<std::wstring> leftovers = {kMoveFile, kUpdater2File, kSettings2File, kUpdaterNewFile, kSettingsNewFile, kDigestRecordTempFile,
                                             kReleaseRecordTempFile};
  for (int slot = 0; slot < kDownloadSlots; ++slot) {
    leftovers.push_back(TempFileName(slot));
    leftovers.push_back(PartRecordName(slot));
    leftovers.push_back(PartRecordFreshName(slot));
  }
  return leftovers;
}

std::wstring TempFileName(int slot) {
  return slot == 0 ? std::wstring(kTempFile) : L"temp" + std::to_wstring(slot) + L".dat";
}

std::wstring PartRecordName(int slot) { return TempFileName(slot) + L".part"; }

std::wstring PartRecordFreshName(int slot) { return PartRecordName(slot) + L".new"; }

}  // namespace names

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
  if (EqualsIgnoringAsciiCase(last, ToNarrow(names::kMoveFile))) return true;
  if (parts.size() != 1) return false;
  // Asked for every line of a listing that may hold many thousands.
  static const std::vector<std::string> reserved = [] {
    std::vector<std::string> narrow;
    for (const std::wstring& name : names::ReservedNames()) narrow.push_back(ToNarrow(name));
    return narrow;
  }();
  for (const std::string& name : reserved) {
    if (EqualsIgnoringAsciiCase(last, name)) return true;
  }
  return false;
}
