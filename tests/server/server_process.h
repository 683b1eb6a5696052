#pragma once
// The real update-server as a child process, and a minimal HTTP client to talk to it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/multipart_ranges.h"

namespace servertest {

std::filesystem::path ServerProgram();

// Runs `update-server --root ROOT --listen ADDRESS` and waits for its "listening on" line.
// Standard error goes to a file, so tests can read the start-up warnings. `program` may be another
// build of update-server.
class ServerProcess {
 public:
  explicit ServerProcess(const std::filesystem::path& root, const std::string& address = "127.0.0.1:0",
                         const std::vector<std::string>& options = {},
                         const std::filesystem::path& program = ServerProgram());
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Started() const { return m_port != 0; }
  std::uint16_t Port() const { return m_port; }
  const std::string& ListeningLine() const { return m_line; }
  std::string Url(const std::string& query) const;  // http://127.0.0.1:PORT/web/update.php?QUERY
  std::string ErrorOutput() const;
  bool Running() const;
  // Sends `signal` and returns the exit status (-1 when killed by a signal or not started).
  int Stop(int signal = 15);
  pid_t Pid() const { return m_pid; }
  // Processor time (user and system) the server has used so far, in clock ticks.
  long CpuTicks() const;

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
  std::string m_line;
  std::filesystem::path m_errorFile;
  std::filesystem::path m_digestsFile;
  std::string m_host;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs `program` (searched in PATH) or update-server with `arguments` to completion.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& arguments);
CommandResult RunServerCommand(const std::vector<std::string>& arguments);

struct Reply {
  bool ok = false;  // an HTTP answer arrived
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct RequestOptions {
  std::string method = "GET";
  std::string body;           // sent with Content-Type application/x-www-form-urlencoded
  bool http10 = false;
  std::vector<std::string> headers;  // "Name: value" lines added to the request
};

Reply Fetch(const std::string& url, const RequestOptions& options = {});

// One part of a multipart/byteranges reply.
struct Part {
  ContentRange range;
  std::string bytes;
};
// The parts of a 206 multipart/byteranges reply, read as our clients read them (by each part's
// Content-Range); nothing when it is not one, or breaks the form.
std::optional<std::vector<Part>> ReadParts(const Reply& reply);

// Sends `request` as it is on a fresh connection and returns everything read until the server
// closes it (or a few seconds pass). `endSending` closes our side after the request, as a peer
// that gives up.
std::string RawExchange(std::uint16_t port, const std::string& request, bool endSending = false);

// A connection from `from` (a loopback address such as "127.0.0.2") to the server; -1 on failure.
int ConnectFrom(const std::string& from, std::uint16_t port);

// Sends `request` on a fresh connection and closes it at once, as a peer that hangs up.
bool SendAndHangUp(std::uint16_t port, const std::string& request);

// Lower-case hexadecimal MD5 of a file, by the system's md5sum.
std::string Md5sumOf(const std::filesystem::path& file);

// The map= field of `name`'s line in an open-form listing: nothing when the line has none, the
// empty text when there is no such line.
std::optional<std::string> MapField(const std::string& listing, const std::string& name);

// Whether nginx can be run here (scripts/setup.sh installs it).
bool HaveNginx();

// nginx running PREFIX/CONFIG in the foreground, stopped with the object.
class NginxProcess {
 public:
  NginxProcess(const std::filesystem::path& prefix, const std::filesystem::path& config);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;
  bool Running() const;

 private:
  pid_t m_pid = -1;
};

}  // namespace servertest
