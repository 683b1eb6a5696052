/*
 * Formats each request as a combined-format line and batches the lines in memory. Write appends to
 * a pending string under m_lock and wakes the flusher thread once 64 KiB are waiting; otherwise
 * Run wakes every 500 ms. WritePending swaps the pending text out under m_lock and writes it
 * holding only m_fileLock, so requests never wait on the disk. Open and Reopen replace the
 * descriptor under m_fileLock. The destructor stops and joins the flusher, then writes whatever is
 * left.
 */
#include "server/request_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::chrono::milliseconds kFlushInterval{500};
constexpr std::size_t kFlushBytes = 64 * 1024;
// Lines waiting while the log cannot be written (a full disk, a reader that stopped) are dropped
// past this, so memory stays bounded.
constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

// As nginx escapes a logged field: quotes, backslashes, control and non-ASCII bytes as \xHH.
void AppendEscaped(std::string& out, std::string_view text) {
  // An empty field is logged as a lone '-'.
  if (text.empty()) {
    out += '-';
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A tab (0x09) becomes \x09, a byte 0xE9 becomes \xE9, and a quote becomes \x22.
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so a descriptor that takes nothing cannot loop
    // forever.
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

std::string CombinedLogLine(const LogEntry& entry, std::chrono::system_clock::time_point when) {
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  tm local{};
  ::localtime_r(&seconds, &local);
  char time[64];
  std::strftime(time, sizeof time, "%d/%b/%Y:%H:%M:%S %z", &local);
  std::string line = entry.address + " - - [" + time + "] \"";
  AppendEscaped(line, entry.requestLine);
  line += "\" " + std::to_string(entry.status) + " " + std::to_string(entry.bytes) + " \"";
  AppendEscaped(line, entry.referer);
  line += "\" \"";
  AppendEscaped(line, entry.userAgent);
  line += "\"\n";
  return line;
}

RequestLog::RequestLog() : m_flusher([this] { Run(); }) {}

RequestLog::~RequestLog() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_flusher.join();
  // This runs after the join, because lines may have arrived after the flusher's last pass.
  Flush();
}

bool RequestLog::Open(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> guard(m_fileLock);
  m_path = path;
  if (path.empty()) {
    m_file.Reset();
    return true;
  }
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!file.Valid()) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  m_file = std::move(file);
  return true;
}

bool RequestLog::Reopen(std::string& error) {
  // Lines gathered before the rotation go to the file already open, before the new one replaces
  // it.
  WritePending();
  std::lock_guard<std::mutex> guard(m_fileLock);
  if (m_path.empty()) return true;
  UniqueFd file(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!file.Valid()) {
    error = m_path + ": " + std::strerror(errno);
    return false;
  }
  m_file = std::move(file);
  return true;
}

void RequestLog::Write(const LogEntry& entry) {
  const std::string line = CombinedLogLine(entry, std::chrono::system_clock::now());
  bool full = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Past the cap a whole line is dropped, never cut; the cap can be exceeded by up to one line.
    if (m_pending.size() < kMaxPendingBytes) m_pending += line;
    full = m_pending.size() >= kFlushBytes;
  }
  if (full) m_wake.notify_one();
}

void RequestLog::Flush() { WritePending(); }

void RequestLog::WritePending() {
  // Taking m_fileLock before the swap keeps batches in order: a second writer waits, then takes
  // only later lines.
  std::lock_guard<std::mutex> fileGuard(m_fileLock);
  std::string lines;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    lines.swap(m_pending);
  }
  // A log that cannot be written loses lines, never a request.
  if (!lines.empty()) WriteAll(m_file.Valid() ? m_file.Get() : STDOUT_FILENO, lines);
}

void RequestLog::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stopping) {
    m_wake.wait_for(lock, kFlushInterval);
    // The lock is released during the write so that Write never blocks behind the disk.
    lock.unlock();
    WritePending();
    lock.lock();
  }
}
