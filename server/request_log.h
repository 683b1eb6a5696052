#pragma once
// The request log: one line per request in the combined format nginx writes, on standard output
// or in a file that can be reopened after log rotation. Lines are gathered in memory and written
// a few times a second, so logging does not cost a system call per request.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/fd_posix.h"

struct LogEntry {
  std::string address;
  std::string requestLine;  // "GET /web/update.php?... HTTP/1.1"
  unsigned status = 0;
  std::uint64_t bytes = 0;
  std::string referer;
  std::string userAgent;
};

// 127.0.0.1 - - [15/Dec/2026:08:30:00 +0000] "GET / HTTP/1.1" 200 12 "-" "curl/8.0"
std::string CombinedLogLine(const LogEntry& entry, std::chrono::system_clock::time_point when);

class RequestLog {
 public:
  RequestLog();
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Writes to `path` (appending), or to standard output when it is empty; false with the cause.
  bool Open(const std::string& path, std::string& error);
  // Opens the file again under its name (after it was moved away); false with the cause, and
  // the old file is kept.
  bool Reopen(std::string& error);

  void Write(const LogEntry& entry);
  void Flush();

 private:
  // Writes the lines gathered so far; requests keep adding lines meanwhile.
  void WritePending();
  void Run();

  std::mutex m_fileLock;  // guards m_path and m_file, and orders the writes
  std::string m_path;
  UniqueFd m_file;  // invalid when writing to standard output

  std::mutex m_lock;  // guards m_pending and m_stopping; never held while writing
  std::condition_variable m_wake;
  std::string m_pending;
  bool m_stopping = false;
  std::thread m_flusher;  // last: starts once the members above exist
};
