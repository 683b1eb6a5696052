/*
 * Builds the sentences a player reads about faults on this computer: each names the cause and the
 * folder or file, says what to do, and ends with the same request to start the game again.
 * DescribeSize gives the sizes these sentences show, and DescribeFileFault picks a sentence by the
 * fault's kind, sharing the full-disk text with DiskSpaceFault.
 */
#include "engine/local_fault.h"

#include <cstdio>

namespace {

// The folder of an absolute path, without its trailing separator (the root stays itself).
std::wstring FolderOf(const std::wstring& path) {
  // Only a result longer than one character loses its last one, so a one-character root such as
  // "/" is kept whole.
  std::wstring folder = FolderPart(path);
  if (folder.size() > 1) folder.pop_back();
  return folder;
}

}  // namespace

std::wstring DescribeSize(std::uint64_t bytes) {
  static const wchar_t* const kUnits[] = {L"bytes", L"KB", L"MB", L"GB", L"TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Divides by 1024 until the value is under 1024 or the unit is TB, the last one: 1,572,864 bytes
  // takes two steps to 1.5 and reads "1.5 MB", and sizes past TB stay counted in TB.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  // Below 1024 the exact count is shown, with no decimal.
  if (unit == 0) return std::to_wstring(bytes) + L" bytes";
  wchar_t text[32];
  std::swprintf(text, 32, L"%.1f %ls", value, kUnits[unit]);
  return text;
}

constexpr const wchar_t* kStartAgain = L" and start the game again.";

std::wstring DiskSpaceFault(std::optional<std::uint64_t> missing, const std::wstring& folder) {
  if (!missing) return L"Not enough disk space on " + folder + L". Please free some space there" + kStartAgain;
  return L"Not enough disk space: " + DescribeSize(*missing) + L" more needed on " + folder +
         L". Please free that much space there" + kStartAgain;
}

std::wstring RunDiskSpaceFault(std::uint64_t needed, std::uint64_t available, const std::wstring& folder) {
  // toFree is zero when the free space already covers the need, so the subtraction never wraps
  // below zero.
  const std::uint64_t toFree = needed > available ? needed - available : 0;
  return L"Not enough disk space on " + folder + L": the update still needs " + DescribeSize(needed) + L", and " +
         DescribeSize(available) + L" is free. Please free at least " + DescribeSize(toFree) + L" there" + kStartAgain;
}

std::wstring DescribeFileFault(const FileFault& fault) {
  switch (fault.kind) {
    case FileFaultKind::None:
      return {};
    case FileFaultKind::NotWritable:
      return L"The game folder cannot be written: " + FolderOf(fault.path) + L" (" + fault.reason +
             L"). Please make sure you may write to it" + kStartAgain;
    case FileFaultKind::DiskFull:
      return DiskSpaceFault(std::nullopt, FolderOf(fault.path));
    case FileFaultKind::IsFolder:
      return L"A folder is in the way of a file: " + fault.path + L". Please move or remove that folder" + kStartAgain;
    case FileFaultKind::Other:
      break;
  }
  return L"A file cannot be written: " + fault.path + L" (" + fault.reason + L")." + L" Please make sure it may be written" +
         kStartAgain;
}

std::wstring DamagedReleaseRecordFault(const std::wstring& path) {
  return L"The record of accepted releases is damaged: " + path +
         L". Please delete it (the update server's current release is then accepted)" + kStartAgain;
}
