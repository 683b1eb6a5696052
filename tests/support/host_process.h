#pragma once
// Linux side of the end-to-end tests: starting programs (our servers, the scripted peers, the
// Windows programs under Wine) and collecting what they print.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testsupport {

struct ProgramRun {
  int exitCode = -1;    // -1 when it did not end normally
  std::string output;   // standard output and standard error together
};

// Runs a program to its end in `folder` with extra environment variables.
ProgramRun RunProgramToEnd(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                           const std::map<std::string, std::string>& environment = {},
                           std::chrono::seconds timeout = std::chrono::seconds(120));

// A program that runs in the background until the object is destroyed (it is then killed).
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder = {},
                    const std::map<std::string, std::string>& environment = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // The first line it prints that starts with `prefix`, within `timeout`.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return m_pid; }
  void Kill();

 private:
  pid_t m_pid = -1;
  int m_output = -1;
  std::string m_pending;
};

// Starts `update-server` over `root` on a free loopback port; address() is "127.0.0.1:PORT".
class UpdateServer {
 public:
  // `options` follow --root and --listen (e.g. --signing-key FILE).
  explicit UpdateServer(const std::filesystem::path& root, const std::vector<std::string>& options = {});
  bool ok() const { return !m_address.empty(); }
  const std::string& address() const { return m_address; }

 private:
  TempFolder m_state;  // its digests, gone with the server
  BackgroundProgram m_program;
  std::string m_address;
};

// A program started in a process group of its own, with standard output and standard error in a
// file; the group is killed if the test leaves it running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
        const std::filesystem::path& folder, const std::filesystem::path& output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return m_pid > 0 || m_ended; }
  pid_t pid() const { return m_pid; }
  // Exit code, or nothing when it has not ended within the time (or was killed by a signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Whether it has ended, without waiting (it is reaped then; Wait still gives its code).
  bool HasEnded();

 private:
  pid_t m_pid = -1;
  bool m_ended = false;
  std::optional<int> m_exitCode;
};

// Standard output of a shell command (xdotool, xdpyinfo), and its non-empty lines.
std::string Capture(const std::string& command);
std::vector<std::string> Lines(const std::string& text);

// The host:port from a "listening on http://HOST:PORT" line.
std::string AddressFromListeningLine(const std::string& line);

// The command prefix that runs a Windows program of the cross-build under Wine.
std::vector<std::string> WineCommand();

}  // namespace testsupport
