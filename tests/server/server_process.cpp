/*
 * Starts the update-server and other commands as child processes for the tests and talks to them
 * over loopback. ServerProcess spawns the server with its own error and digests files, learns the
 * host and port from the first line it prints, and kills and reaps it in Stop or the destructor.
 * Fetch makes one libcurl request and gathers the body and lowercased headers, and ReadParts
 * splits a 206 multipart body into its parts through MultipartRangesReader. Raw socket helpers
 * send hand-built requests or connect from a chosen source address, and RunCommand captures a
 * command's output through files.
 */
#include "tests/server/server_process.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "common/ascii_case.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace servertest {

namespace {

// Owns one descriptor and closes it on scope exit; copies are deleted so only one owner closes it.
// Code that closes the descriptor itself sets fd to -1 so it is not closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int value = -1) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// argv points into strings the caller owns, with the program as argv[0]. dup2 onto descriptors 1
// and 2 clears close-on-exec on the copies, so the child keeps those two while the parent's
// O_CLOEXEC descriptors close. posix_spawnp searches PATH; -1 means the spawn failed.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, int stdoutFd, int stderrFd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  FileActions files;
  posix_spawn_file_actions_adddup2(&files.actions, stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, stderrFd, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &files.actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Retries waitpid on EINTR. Gives the exit code, or -1 when the child died from a signal or
// waitpid failed.
int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// libcurl aborts the transfer unless the callback reports every byte as taken, so it returns the
// full size.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Called once per header line, the status line and blank line included; those have no colon and
// are skipped. For example "ETag: \"abc\"\r\n" becomes headers["etag"] = "\"abc\"". A repeated
// header keeps its last value.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
  const std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = AsciiLower(c);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers[name] = value;
  }
  return size * count;
}

}  // namespace

fs::path ServerProgram() { return testsupport::ProgramFolder() / "update-server"; }

ServerProcess::ServerProcess(const fs::path& root, const std::string& address, const std::vector<std::string>& options,
                             const fs::path& program) {
  // The process ID plus a counter keeps error file names apart between servers in one test binary
  // and between test binaries running at once.
  static int counter = 0;
  m_errorFile = fs::temp_directory_path() /
                ("update-server-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".err");
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child except the write end dup2 puts on its
  // stdout. On failure the constructor returns with no host or port read.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);
  Fd errorFd(::open(m_errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Digests beside the error file, removed with it; a test's own --digests comes later and wins.
  m_digestsFile = m_errorFile;
  // For example ".../update-server-4242-0.err" gives ".../update-server-4242-0.digests".
  m_digestsFile.replace_extension(".digests");
  std::vector<std::string> arguments = {"--root", root.string(), "--listen", address, "--digests", m_digestsFile.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  m_pid = Spawn(program.string(), arguments, writeEnd.fd, errorFd.fd);
  if (m_pid < 0) return;
  ::close(writeEnd.fd);
  writeEnd.fd = -1;

  // The first line, within a generous time: the server hashes every file before it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  // Polling in 200 ms steps lets the deadline be checked again; a read of 0 means the child closed
  // stdout or exited.
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd poller{readEnd.fd, POLLIN, 0};
    if (::poll(&poller, 1, 200) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = text.find('\n');
  // Without a full line no host or port is set.
  if (end == std::string::npos) return;
  m_line = text.substr(0, end);
  const std::string prefix = "listening on http://";
  const std::size_t colon = m_line.rfind(':');
  if (m_line.rfind(prefix, 0) != 0 || colon == std::string::npos || colon < prefix.size()) return;
  m_host = m_line.substr(prefix.size(), colon - prefix.size());
  // Listening on every address: ask over loopback.
  if (m_host == "[::]" || m_host == "0.0.0.0") m_host = "127.0.0.1";
  m_port = static_cast<std::uint16_t>(std::stoi(m_line.substr(colon + 1)));
}

// Stops the server first, then removes both files; the error_code overload keeps a failed removal
// from throwing.
ServerProcess::~ServerProcess() {
  Stop();
  std::error_code error;
  fs::remove(m_errorFile, error);
  fs::remove(m_digestsFile, error);
}

std::string ServerProcess::Url(const std::string& query) const {
  return "http://" + m_host + ":" + std::to_string(m_port) + "/web/update.php" + (query.empty() ? "" : "?" + query);
}

std::string ServerProcess::ErrorOutput() const { return testsupport::ReadFile(m_errorFile); }

// With WNOHANG, waitpid returns 0 while the child still runs; once it has exited, the call reaps
// it.
bool ServerProcess::Running() const {
  if (m_pid < 0) return false;
  int status = 0;
  return ::waitpid(m_pid, &status, WNOHANG) == 0;
}

// Sums user and system CPU time in clock ticks from /proc. The field after ")" is field 3, so
// counting starts there, and utime and stime are fields 14 and 15. Gives -1 when the file has no
// ")", as when the process is gone.
long ServerProcess::CpuTicks() const {
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(m_pid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold spaces.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// Resetting m_pid makes a second Stop return -1 and keeps the destructor from signalling a pid the
// system may have reused.
int ServerProcess::Stop(int signal) {
  if (m_pid < 0) return -1;
  ::kill(m_pid, signal);
  const int code = WaitFor(m_pid);
  m_pid = -1;
  return code;
}

// Output goes to files in a temporary folder, not pipes, so a child writing a lot never blocks
// while this waits. The inner scope closes both descriptors before the files are read.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& arguments) {
  CommandResult result;
  testsupport::TempFolder folder;
  const fs::path outFile = folder / "out";
  const fs::path errFile = folder / "err";
  {
    Fd out(::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Fd err(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const pid_t pid = Spawn(program, arguments, out.fd, err.fd);
    if (pid < 0) return result;
    result.exitCode = WaitFor(pid);
  }
  result.output = testsupport::ReadFile(outFile);
  result.errors = testsupport::ReadFile(errFile);
  return result;
}

CommandResult RunServerCommand(const std::vector<std::string>& arguments) {
  return RunCommand(ServerProgram().string(), arguments);
}

// Each call uses a fresh handle, so no connection is reused. PATH_AS_IS sends "../" segments
// unchanged, NOSIGNAL avoids signals in a threaded test, and NOPROXY "*" keeps proxy settings from
// the environment from diverting loopback requests. On a transport error the reply keeps ok false.
Reply Fetch(const std::string& url, const RequestOptions& options) {
  Reply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return reply;
  CURL* handle = curl.get();
  curl_slist* headers = nullptr;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  if (options.http10) curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  for (const std::string& header : options.headers) headers = curl_slist_append(headers, header.c_str());
  // HEAD asks for no body; a body goes out as a form POST, with any other method replacing the
  // verb; with no body, any method but GET is set as a custom request.
  if (options.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (!options.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, options.body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    if (options.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  } else if (options.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(handle);
  // The header list is freed only after the transfer, since curl reads it while performing.
  curl_slist_free_all(headers);
  if (code != CURLE_OK) return reply;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.ok = true;
  return reply;
}

namespace {

// OnPart opens a new Part and the data callbacks append to the last one, so parts keep the order
// of the body.
class PartCollector : public MultipartSink {
 public:
  bool OnPart(const ContentRange& range) override {
    parts.push_back({range, {}});
    return true;
  }
  bool OnPartData(std::string_view bytes) override {
    parts.back().bytes.append(bytes);
    return true;
  }
  bool OnPartEnd() override { return true; }
  std::vector<Part> parts;
};

}  // namespace

// nullopt when the status is not 206, there is no content-type, no boundary is found in it, or the
// reader rejects the body.
std::optional<std::vector<Part>> ReadParts(const Reply& reply) {
  const auto type = reply.headers.find("content-type");
  if (reply.status != 206 || type == reply.headers.end()) return std::nullopt;
  const std::optional<std::string> boundary = MultipartBoundary(type->second);
  if (!boundary) return std::nullopt;
  PartCollector sink;
  MultipartRangesReader reader(*boundary, sink);
  if (!reader.Feed(reply.body) || !reader.Finish()) return std::nullopt;
  return sink.parts;
}

// Half-closing with endSending lets the server see the request end. It then reads until the server
// closes or 10 seconds pass and gives back what arrived; empty on a socket or connect failure.
std::string RawExchange(std::uint16_t port, const std::string& request, bool endSending) {
  Fd socketFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socketFd.fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socketFd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(socketFd.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (endSending) ::shutdown(socketFd.fd, SHUT_WR);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poller{socketFd.fd, POLLIN, 0};
    if (::poll(&poller, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(socketFd.fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// Binding the local address first makes the server see that source, with the port left to the
// kernel. The caller owns and closes the returned descriptor; -1 on failure.
int ConnectFrom(const std::string& from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A single send: true only when every byte went out in that one call. The socket closes as soon as
// the function returns.
bool SendAndHangUp(std::uint16_t port, const std::string& request) {
  Fd socketFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socketFd.fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socketFd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  return ::send(socketFd.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// md5sum prints the 32 hex digits first; empty when the command fails or prints less.
std::string Md5sumOf(const fs::path& file) {
  const CommandResult result = RunCommand("md5sum", {"--", file.string()});
  return result.exitCode == 0 && result.output.size() >= 32 ? result.output.substr(0, 32) : std::string();
}

// The match needs a newline before the name, so the listing's first line is never found. Gives ""
// when the name is not listed, nullopt when its line has no map field, else up to 64 characters
// after "map=".
std::optional<std::string> MapField(const std::string& listing, const std::string& name) {
  const std::size_t line = listing.find("\n" + name + ",");
  if (line == std::string::npos) return "";
  const std::string text = listing.substr(line + 1, listing.find('\n', line + 1) - line - 1);
  const std::size_t field = text.find(",map=");
  if (field == std::string::npos) return std::nullopt;
  return text.substr(field + 5, 64);
}

bool HaveNginx() { return RunCommand("nginx", {"-v"}).exitCode == 0; }

// "daemon off;" keeps nginx in the foreground, so m_pid stays the master process the destructor
// can signal and reap; nginx inherits this process's stdout and stderr.
NginxProcess::NginxProcess(const std::filesystem::path& prefix, const std::filesystem::path& config) {
  const std::string prefixText = prefix.string();
  const std::string configText = config.string();
  std::vector<char*> argv = {const_cast<char*>("nginx"), const_cast<char*>("-p"), const_cast<char*>(prefixText.c_str()),
                             const_cast<char*>("-c"), const_cast<char*>(configText.c_str()),
                             const_cast<char*>("-g"), const_cast<char*>("daemon off;"), nullptr};
  if (::posix_spawnp(&m_pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
}

NginxProcess::~NginxProcess() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
}

bool NginxProcess::Running() const {
  int status = 0;
  return m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == 0;
}

}  // namespace servertest
