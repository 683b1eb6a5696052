#include "common/run_log.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

const char* LogPath() {
  static const char* const path = [] {
    const char* value = std::getenv("KESTRUNE_LOG");
    return value && *value ? value : nullptr;
  }();
  return path;
}

std::mutex logLock;  // guards the appends to the log file: the worker and the window both log

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// UTC, to the millisecond: lines from the Updater and from its successor read as one story.
std::string Timestamp() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace

bool RunLogEnabled() { return LogPath() != nullptr; }

void LogStep(std::string_view text) {
  if (!RunLogEnabled()) return;
  std::string line = Timestamp() + " ";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  line += '\n';
  std::lock_guard guard(logLock);
  // Opened for each line and closed at once: no descriptor of ours is held open for a program we
  // start to inherit, and every line is on disk if the process is killed.
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(LogPath(), "ab"));
  if (file) std::fwrite(line.data(), 1, line.size(), file.get());
}

void LogStep(std::string_view text, const RunLogTimer& timer) {
  if (!RunLogEnabled()) return;
  char duration[32];
  std::snprintf(duration, sizeof duration, ", %.2f s", timer.Seconds());
  LogStep(std::string(text) + duration);
}
