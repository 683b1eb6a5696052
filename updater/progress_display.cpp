#include "updater/progress_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/screen_text.h"

namespace {

// Speed is taken over this much of the latest transfer: long enough to calm a bursty link, short
// enough to follow a real change.
constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr auto kRateMinimum = std::chrono::seconds(1);

// part * 100 / whole, truncated, in floating point so large files cannot overflow; a server
// that sends more than it announced must not push the bar past its end.
int Percent(double part, double whole) {
  const double percent = part * kProgressMaximum / whole;
  return std::clamp(static_cast<int>(percent), 0, kProgressMaximum);
}

// -1 and 0 both mean "nothing to show".
bool IsGiven(std::int64_t value) { return value != -1 && value != 0; }

std::wstring Widen(const char* ascii) { return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii)); }

std::wstring Number(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return Widen(text);
}

std::wstring Plural(long long count, const wchar_t* unit) {
  return std::to_wstring(count) + L" " + unit + (count == 1 ? L"" : L"s");
}

}  // namespace

void TransferRate::Add(Clock::time_point now, std::int64_t bytesDone) {
  // Waiting for the listing is not transfer time: the first sample is the first byte.
  if (m_samples.empty() && bytesDone <= 0) return;
  m_samples.emplace_back(now, bytesDone);
  // Keep one sample at or before the window's start, so the window is always fully covered.
  while (m_samples.size() > 2 && now - m_samples[1].first >= kRateWindow) m_samples.pop_front();
}

std::optional<double> TransferRate::BytesPerSecond() const {
  if (m_samples.size() < 2) return std::nullopt;
  const auto& [firstTime, firstBytes] = m_samples.front();
  const auto& [lastTime, lastBytes] = m_samples.back();
  const std::chrono::duration<double> span = lastTime - firstTime;
  if (span < kRateMinimum) return std::nullopt;
  return std::max(0.0, static_cast<double>(lastBytes - firstBytes) / span.count());
}

std::wstring FormatSize(std::int64_t bytes) {
  if (bytes < 1000) return std::to_wstring(std::max<std::int64_t>(bytes, 0)) + L" B";
  static const wchar_t* const kUnits[] = {L"KB", L"MB", L"GB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // At most three digits: 1000 KB reads better as 1.0 MB.
  while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return Number(value, value < 9.95 ? 1 : 0) + L" " + kUnits[unit];
}

std::wstring FormatTimeLeft(double seconds) {
  if (seconds < 10) return L"a few seconds left";
  if (seconds < 50) return L"about " + std::to_wstring(static_cast<long long>(std::ceil(seconds / 10)) * 10) + L" s left";
  const auto minutes = std::max(1L, std::lround(seconds / 60));
  if (minutes < 60) return L"about " + std::to_wstring(minutes) + L" min left";
  if (minutes < 24 * 60) {
    std::wstring text = L"about " + std::to_wstring(minutes / 60) + L" h";
    if (minutes % 60 != 0) text += L" " + std::to_wstring(minutes % 60) + L" min";
    return text + L" left";
  }
  const auto days = static_cast<long long>(std::lround(seconds / 86400));
  if (days > 99) return L"more than 99 days left";
  return L"about " + Plural(days, L"day") + L" left";
}

ProgressDisplay DescribeProgress(const ProgressSnapshot& snapshot, std::optional<double> bytesPerSecond) {
  ProgressDisplay display;
  ProgressDetails& details = display.details;
  if (!snapshot.currentFile) {
    details.activity = L"Checking for updates...";
    display.message = details.activity;
  } else {
    details.fileName = ScreenName(*snapshot.currentFile);
    display.message = L"Downloading " + *details.fileName;
    if (IsGiven(snapshot.size) && IsGiven(snapshot.received)) {
      display.message += L" (" + std::to_wstring(snapshot.received / 1024) + L"k of " +
                         std::to_wstring(snapshot.size / 1024) + L"k)";
      details.fileFigures = FormatSize(snapshot.received) + L" of " + FormatSize(snapshot.size);
      display.fileEnabled = true;
      display.filePosition = Percent(static_cast<double>(snapshot.received),
                                     static_cast<double>(snapshot.size));
    } else if (snapshot.received > 0) {
      details.fileFigures = FormatSize(snapshot.received);
    }
    display.message += L"...";
  }

  const bool bytesKnown = snapshot.bytesTotalComplete && snapshot.bytesTotal > 0;
  if (bytesKnown) {
    display.totalEnabled = true;
    display.totalPosition = Percent(static_cast<double>(snapshot.bytesDone),
                                    static_cast<double>(snapshot.bytesTotal));
    details.runAmount = FormatSize(snapshot.bytesDone) + L" of " + FormatSize(snapshot.bytesTotal);
  } else if (snapshot.total > 0) {
    display.totalEnabled = true;
    display.totalPosition = Percent(snapshot.done, snapshot.total);
    details.runAmount = std::to_wstring(snapshot.done) + L" of " + Plural(snapshot.total, L"file");
    if (snapshot.bytesDone > 0) details.runAmount += L", " + FormatSize(snapshot.bytesDone) + L" so far";
  }
  if (bytesPerSecond && snapshot.total > 0) {
    details.speed = FormatSize(static_cast<std::int64_t>(*bytesPerSecond)) + L"/s";
    const double left = static_cast<double>(snapshot.bytesTotal - snapshot.bytesDone);
    // A stalled transfer has no honest estimate, and neither has a run of unknown size.
    if (bytesKnown && *bytesPerSecond >= 1 && left >= 0) details.timeLeft = FormatTimeLeft(left / *bytesPerSecond);
  }
  return display;
}

ProgressDisplay DescribeStopped(const ProgressDisplay& last, const std::wstring& activity) {
  ProgressDisplay display = last;
  display.message = activity;
  display.details.activity = activity;
  display.details.fileName.reset();
  display.details.fileFigures.clear();
  // Nothing moves any more: a speed or a time left would be untrue.
  display.details.speed.clear();
  display.details.timeLeft.clear();
  return display;
}

ProgressDisplay DescribeEnded(const ProgressSnapshot& snapshot) {
  ProgressSnapshot ended = snapshot;
  ended.currentFile.reset();
  return DescribeStopped(DescribeProgress(ended), L"Finished");
}

std::wstring DescribeOutcome(const RunOutcome& outcome, bool connected) {
  if (!connected) return L"failed: cannot connect to the update server";
  switch (outcome.code) {
    case UPDATE_DONE:
      if (outcome.installedFiles == 0) return L"up to date";
      return L"installed " + Plural(static_cast<long long>(outcome.installedFiles), L"file") + L", " +
             FormatSize(static_cast<std::int64_t>(outcome.installedBytes));
    case UPDATE_ABORTED:
      return L"aborted";
    case UPDATE_STAGED:
      return L"a new Updater was downloaded and takes over";
    case UPDATE_GAME_RUNNING:
      return L"failed: the game is running";
    case UPDATE_NO_CONNECTION:
      return L"failed: no connection to the update server";
    default:
      return L"failed";
  }
}
