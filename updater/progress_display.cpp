#include "updater/progress_display.h"

#include <algorithm>

#include "common/text.h"

namespace {

// part * 100 / whole, truncated, in floating point so large files cannot overflow; a server
// that sends more than it announced must not push the bar past its end.
int Percent(double part, double whole) {
  const double percent = part * kProgressMaximum / whole;
  return std::clamp(static_cast<int>(percent), 0, kProgressMaximum);
}

// -1 and 0 both mean "nothing to show".
bool IsGiven(std::int64_t value) { return value != -1 && value != 0; }

}  // namespace

ProgressDisplay DescribeProgress(const ProgressSnapshot& snapshot) {
  ProgressDisplay display;
  if (!snapshot.currentFile) {
    display.message = L"Checking for updates...";
  } else {
    display.message = L"Downloading " + ToWide(*snapshot.currentFile);
    if (IsGiven(snapshot.size) && IsGiven(snapshot.received)) {
      display.message += L" (" + std::to_wstring(snapshot.received / 1024) + L"k of " +
                         std::to_wstring(snapshot.size / 1024) + L"k)";
      display.fileEnabled = true;
      display.filePosition = Percent(static_cast<double>(snapshot.received),
                                     static_cast<double>(snapshot.size));
    }
    display.message += L"...";
  }
  if (snapshot.total > 0) {
    display.totalEnabled = true;
    display.totalPosition = Percent(snapshot.done, snapshot.total);
  }
  return display;
}
