#include "engine/local_fault.h"

#include <cstdio>

namespace {

// The folder of an absolute path, without its trailing separator (the root stays itself).
std::wstring FolderOf(const std::wstring& path) {
  std::wstring folder = FolderPart(path);
  if (folder.size() > 1) folder.pop_back();
  return folder;
}

}  // namespace

std::wstring DescribeSize(std::uint64_t bytes) {
  static const wchar_t* const kUnits[] = {L"bytes", L"KB", L"MB", L"GB", L"TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return std::to_wstring(bytes) + L" bytes";
  wchar_t text[32];
  std::swprintf(text, 32, L"%.1f %ls", value, kUnits[unit]);
  return text;
}

std::wstring DiskSpaceFault(std::optional<std::uint64_t> missing, const std::wstring& folder) {
  if (!missing) return L"Not enough disk space on " + folder;
  return L"Not enough disk space: " + DescribeSize(*missing) + L" more needed on " + folder;
}

std::wstring DescribeFileFault(const FileFault& fault) {
  switch (fault.kind) {
    case FileFaultKind::None:
      return {};
    case FileFaultKind::NotWritable:
      return L"The game folder cannot be written: " + FolderOf(fault.path) + L" (" + fault.reason + L")";
    case FileFaultKind::DiskFull:
      return DiskSpaceFault(std::nullopt, FolderOf(fault.path));
    case FileFaultKind::IsFolder:
      return L"A folder is in the way of a file: " + fault.path + L" (move or remove that folder)";
    case FileFaultKind::Other:
      break;
  }
  return L"A file cannot be written: " + fault.path + L" (" + fault.reason + L")";
}

std::wstring DamagedReleaseRecordFault(const std::wstring& path) {
  return L"The record of accepted releases is damaged: " + path;
}
