// Running update-server as an operator does: the request log and its rotation, signals, the
// listen forms and their errors, and clients that try to hold every connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd_posix.h"
#include "server/digest_store.h"
#include "tests/server/server_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

// A connection to the server on loopback whose receive buffer is set before it connects (0: the
// system's default).
UniqueFd ConnectWithBuffer(std::uint16_t port, int receiveBuffer) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return {};
  if (receiveBuffer > 0) ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Whether the server has ended the connection (a reset or its closing), without reading.
bool EndedByServer(int fd) {
  pollfd poller{fd, POLLRDHUP, 0};
  return ::poll(&poller, 1, 0) > 0 && (poller.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// One request on a kept-alive connection and its answer: the status and the Retry-After header.
struct KeptAliveAnswer {
  long status = 0;
  std::string retryAfter;
};
KeptAliveAnswer AskOn(int fd, const std::string& request) {
  KeptAliveAnswer answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return answer;
  std::string received;
  std::size_t headersEnd = std::string::npos;
  std::size_t length = 0;
  char buffer[4096];
  while (headersEnd == std::string::npos || received.size() < headersEnd + 4 + length) {
    pollfd poller{fd, POLLIN, 0};
    if (::poll(&poller, 1, 5000) <= 0) return answer;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return answer;
    received.append(buffer, static_cast<std::size_t>(got));
    if (headersEnd == std::string::npos && (headersEnd = received.find("\r\n\r\n")) != std::string::npos) {
      std::smatch found;
      const std::string headers = received.substr(0, headersEnd);
      if (std::regex_search(headers, found, std::regex(R"(\r\nContent-Length: (\d+))", std::regex::icase))) {
        length = std::stoul(found[1]);
      }
      if (std::regex_search(headers, found, std::regex(R"(\r\nRetry-After: ([^\r]*))", std::regex::icase))) {
        answer.retryAfter = found[1];
      }
      answer.status = std::strtol(headers.c_str() + headers.find(' ') + 1, nullptr, 10);
    }
  }
  return answer;
}

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp / "srv";
    fs::create_directories(root / "Alpha/Linux/base");
    WriteFile(root / "Alpha/Linux/base/Updater", "u");
    WriteFile(root / "Alpha/Linux/base/Settings.dat", "s");
  }
  // Waits for the log to be written (it is flushed a few times a second).
  static std::string WaitForLog(const fs::path& file, std::size_t lines) {
    std::string text;
    for (int i = 0; i < 50; ++i) {
      text = fs::exists(file) ? ReadFile(file) : "";
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
  }

  TempFolder temp;
  fs::path root;
};

TEST_F(OperationsTest, LogsEachRequestInTheCombinedFormatAndReopensTheLogOnHangUp) {
  const fs::path log = temp / "access.log";
  ServerProcess server(root, "127.0.0.1:0", {"--log", log.string()});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  RequestOptions options;
  options.headers = {"User-Agent: KestruneClientApplication", "Referer: http://example.com/\"x\""};
  ASSERT_EQ(Fetch(server.Url("game=Alpha&platform=Linux"), options).status, 200);
  ASSERT_EQ(Fetch(server.Url("get=1&game=Alpha&platform=Linux&dir=base&filename=nothing")).status, 404);
  // Lines are written as requests complete, which need not be the order they came in.
  const std::string text = WaitForLog(log, 2);
  const std::regex listing(
      R"((^|\n)127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "GET /web/update\.php\?game=Alpha&platform=Linux HTTP/1\.1" 200 \d+ "http://example\.com/\\x22x\\x22" "KestruneClientApplication"\n)");
  const std::regex missing(
      R"((^|\n)127\.0\.0\.1 - - \[[^\]]+\] "GET /web/update\.php\?get=1&game=Alpha&platform=Linux&dir=base&filename=nothing HTTP/1\.1" 404 \d+ "-" "-"\n)");
  EXPECT_TRUE(std::regex_search(text, listing)) << text;
  EXPECT_TRUE(std::regex_search(text, missing)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

  // Rotation: the file is moved away, SIGHUP, and the next lines go to a new file of the name.
  fs::rename(log, temp / "access.log.1");
  ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(server.Running()) << server.ErrorOutput();
  ASSERT_EQ(Fetch(server.Url("game=Alpha&platform=Linux")).status, 200);
  EXPECT_NE(WaitForLog(log, 1).find("\"GET /web/update.php?game=Alpha&platform=Linux HTTP/1.1\" 200"),
            std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// libmicrohttpd cuts the target at a NUL byte: such a request is refused rather than answered
// as another one, and the log holds every byte of it.
TEST_F(OperationsTest, ARequestWithANulIsRefusedAndLoggedWhole) {
  const fs::path log = temp / "access.log";
  ServerProcess server(root, "127.0.0.1:0", {"--log", log.string()});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const struct {
    std::string target;
    std::string logged;
  } rows[] = {
      {std::string("/web/update.php?game=Al\0pha&platform=Linux", 42), "/web/update.php?game=Al\\x00pha&platform=Linux"},
      {std::string("/web/update.php?game=Alpha&platform=Linux\0", 42), "/web/update.php?game=Alpha&platform=Linux\\x00"},
      {std::string("/web/up\0date.php", 16), "/web/up\\x00date.php"},
  };
  for (const auto& row : rows) {
    const std::string reply = RawExchange(server.Port(), "GET " + row.target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << row.logged << "\n" << reply;
  }
  ASSERT_EQ(Fetch(server.Url("game=Alpha&platform=Linux")).status, 200);
  const std::string text = WaitForLog(log, std::size(rows) + 1);
  for (const auto& row : rows) {
    EXPECT_NE(text.find("\"GET " + row.logged + " HTTP/1.0\" 400 "), std::string::npos) << row.logged << "\n" << text;
  }
  EXPECT_NE(text.find("\"GET /web/update.php?game=Alpha&platform=Linux HTTP/1.1\" 200 "), std::string::npos) << text;
}

TEST_F(OperationsTest, HangUpLooksAtTheTreeAfresh) {
  ServerProcess server(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  WriteFile(root / "Alpha/Linux/base/loose\nname", "x");
  ASSERT_EQ(::kill(server.Pid(), SIGHUP), 0);
  std::string errors;
  for (int i = 0; i < 50 && errors.find("loose\\x0Aname") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    errors = server.ErrorOutput();
  }
  EXPECT_NE(errors.find("warning: Alpha/Linux/base/loose\\x0Aname"), std::string::npos) << errors;
  EXPECT_TRUE(server.Running());
}

TEST_F(OperationsTest, TerminationLetsARunningDownloadFinishAndExitsCleanly) {
  const std::string big(16 * 1024 * 1024, 'b');
  WriteFile(root / "Alpha/Linux/base/big.pak", big);
  ServerProcess server(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  std::string body;
  std::thread player([&] {
    // Reads slowly at first, so the reply is under way when the signal comes.
    const int fd = ConnectFrom("127.0.0.1", server.Port());
    const std::string request =
        "GET /web/update.php?get=1&game=Alpha&platform=Linux&dir=base&filename=big.pak HTTP/1.0\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[65536];
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const std::size_t end = answer.find("\r\n\r\n");
    if (end != std::string::npos) body = answer.substr(end + 4);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto started = Clock::now();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  player.join();
  EXPECT_TRUE(body == big) << body.size() << " bytes";
}

TEST_F(OperationsTest, ListensOnEveryAddressAndSaysWhyItCannot) {
  ServerProcess any(root, ":0", {"--quiet"});
  ASSERT_TRUE(any.Started()) << any.ErrorOutput();
  EXPECT_EQ(any.ListeningLine(), "listening on http://[::]:" + std::to_string(any.Port()));
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(any.Port()) + "/web/update.php?game=Alpha&platform=Linux").status,
            200);
  const Reply v6 = Fetch("http://[::1]:" + std::to_string(any.Port()) + "/web/update.php?game=Alpha&platform=Linux");
  if (v6.ok) {
    EXPECT_EQ(v6.status, 200);
  }

  ServerProcess first(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(first.Started()) << first.ErrorOutput();
  const CommandResult taken = RunServerCommand(
      {"--root", root.string(), "--listen", "127.0.0.1:" + std::to_string(first.Port()), "--quiet"});
  EXPECT_EQ(taken.exitCode, 1);
  EXPECT_NE(taken.errors.find("update-server: cannot listen on 127.0.0.1:" + std::to_string(first.Port()) +
                              ": Address already in use (another program listens on port"),
            std::string::npos)
      << taken.errors;

  const CommandResult version = RunServerCommand({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(std::regex_match(version.output, std::regex(R"(update-server \d+\.\d+\.\d+(\.\d+)?\n)")))
      << version.output;
}

// Each command takes its own options and no other, and the usage text names every one of them.
TEST_F(OperationsTest, EachCommandTakesItsOwnOptions) {
  const std::string dir = root.string();
  const std::string out = (temp / "out").string();
  const struct {
    std::vector<std::string> arguments;
    std::string error;  // what the refusal says
  } refusals[] = {
      {{"--root", dir}, "--listen is required"},
      {{"--root", dir, "--listen", ":0", "--keep", "1"}, "unknown argument \"--keep\""},
      {{"--root", dir, "--listen", ":0", "--quiet=1"}, "unknown argument \"--quiet=1\""},
      {{"--root", dir, "--listen", ":0", "--max-per-address", "0"}, "--max-per-address: expected a number"},
      {{"--root", dir, "--listen"}, "--listen needs a value"},
      {{"check", "--root", dir, "--listen", ":0"}, "check: unknown argument \"--listen\""},
      {{"check", "--root", dir, "--quiet"}, "check: unknown argument \"--quiet\""},
      {{"export", "--root", dir}, "export: --out is required"},
      {{"export", "--root", dir, "--out", out, "--log", "x"}, "export: unknown argument \"--log\""},
      {{"export", "--root", dir, "--out", out, "--keep", "x"}, "export: --keep: expected hours"},
      {{"keygen"}, "keygen: --out is required"},
      {{"keygen", "--out", out, "--root", dir}, "keygen: unknown argument \"--root\""},
      {{"sign", "--root", dir}, "sign: --signing-key is required"},
      {{"sign", "--root", dir, "--signing-key", "k", "--listen", ":0"}, "sign: unknown argument \"--listen\""},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.error);
    const CommandResult result = RunServerCommand(refusal.arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.errors.find("update-server: " + refusal.error), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("usage: update-server"), std::string::npos) << result.errors;
  }
  EXPECT_FALSE(fs::exists(out));

  for (const char* command : {"check", "export", "keygen", "sign"}) {
    const CommandResult help = RunServerCommand({command, "--help"});
    EXPECT_EQ(help.exitCode, 0) << command;
    for (const char* word : {"--root", "--listen", "--log", "--quiet", "--trusted-proxy", "--proxy-rate",
                             "--max-per-address", "--request-timeout", "--stall-timeout", "--digests",
                             "--signing-key", "--expires-days", "--out", "--keep",
                             "--version", " check ", " export ", " keygen ", " sign "}) {
      EXPECT_NE(help.output.find(word), std::string::npos) << word << " in:\n" << help.output;
    }
  }
}

TEST_F(OperationsTest, AnswersOversizedRequestsRatherThanDroppingThem) {
  ServerProcess server(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  std::string empties;
  for (int i = 0; i < 450; ++i) empties += "&p" + std::to_string(i) + "=";
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux" + empties)).status, 200);
  std::string blanks(450, '&');
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux" + blanks)).status, 200);
  const std::string hugeHeader = RawExchange(
      server.Port(), "GET /web/update.php?game=Alpha&platform=Linux HTTP/1.0\r\nX: " + std::string(300000, 'x') + "\r\n\r\n");
  EXPECT_EQ(hugeHeader.rfind("HTTP/1.", 0), 0u) << hugeHeader.substr(0, 100);
  EXPECT_NE(hugeHeader.find(" 431 "), std::string::npos) << hugeHeader.substr(0, 100);
}

TEST_F(OperationsTest, KeepsDigestsForTheNextStartAndReadsThemLeniently) {
  const fs::path file = root / "Alpha/Linux/base/Settings.dat";
  const fs::path digests = temp / "digests";
  // A digest is kept only for a file that has been left alone for longer than a file-time step.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  {
    ServerProcess server(root, "127.0.0.1:0", {"--quiet", "--digests", digests.string()});
    ASSERT_TRUE(server.Started()) << server.ErrorOutput();
    for (int i = 0; i < 100 && !fs::exists(digests); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
  const std::string saved = ReadFile(digests);
  ASSERT_NE(saved.find(Md5sumOf(file) + " " + fs::canonical(file).string() + "\n"), std::string::npos) << saved;

  // The next start takes a digest kept for a file whose identity is unchanged without reading it
  // again: shown here by a recorded digest that is not the file's.
  const std::string forged(32, 'f');
  std::string edited = saved;
  edited.replace(edited.find(Md5sumOf(file)), 32, forged);
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"kept digest used", edited, forged},
      {"garbage", "update-server digests 1\nnot a line\n\x01\x02\n", Md5sumOf(file)},
      {"foreign file", "something else entirely\n" + edited.substr(edited.find('\n') + 1), Md5sumOf(file)},
      {"cut short", edited.substr(0, edited.size() / 2), Md5sumOf(file)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(digests, c.content);
    ServerProcess server(root, "127.0.0.1:0", {"--quiet", "--digests", digests.string()});
    ASSERT_TRUE(server.Started()) << server.ErrorOutput();
    EXPECT_NE(Fetch(server.Url("game=Alpha&platform=Linux")).body.find("Settings.dat," + c.expected + "\n"),
              std::string::npos);
  }
}

// Without --digests, the digests go to the user's state folder under a name made from the root's
// path, never beside the tree; those that earlier versions kept there (ROOT.digests) are read
// once, until the store has its own, and left as they were.
TEST_F(OperationsTest, KeepsDigestsInTheUsersStateFolderAndReadsTheOldFileBesideTheRootOnce) {
  const fs::path file = root / "Alpha/Linux/base/Settings.dat";
  const fs::path old = temp / "srv.digests";
  const std::string identity = [&] {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) +
           " " + std::to_string(info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec) + " " +
           std::to_string(info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec);
  }();
  const auto oldRecord = [&](char digit) {
    return "update-server digests 1\n" + identity + " " + std::string(32, digit) + " " + fs::canonical(file).string() +
           "\n";
  };
  WriteFile(old, oldRecord('a'));
  struct Home {
    const char* variable;
    fs::path value;
    fs::path store;
  };
  const Home homes[] = {
      {"XDG_STATE_HOME", temp / "state", temp / "state/kestrune-update-server"},
      {"HOME", temp / "home", temp / "home/.local/state/kestrune-update-server"},
  };
  for (const Home& home : homes) {
    SCOPED_TRACE(home.variable);
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("XDG_STATE_HOME");
    ::setenv(home.variable, home.value.c_str(), 1);
    const auto served = [&] {
      // An empty --digests after the one the test harness gives: the server chooses.
      ServerProcess server(root, "127.0.0.1:0", {"--quiet", "--digests", ""});
      EXPECT_TRUE(server.Started()) << server.ErrorOutput();
      const std::string body = Fetch(server.Url("game=Alpha&platform=Linux")).body;
      EXPECT_EQ(server.Stop(SIGTERM), 0);
      return body;
    };
    // The old record is taken while the store is new, then no more.
    EXPECT_NE(served().find("Settings.dat," + std::string(32, 'a')), std::string::npos);
    WriteFile(old, oldRecord('b'));
    EXPECT_NE(served().find("Settings.dat," + std::string(32, 'a')), std::string::npos);
    EXPECT_EQ(ReadFile(old), oldRecord('b'));
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", savedHome.c_str(), 1);
    std::vector<std::string> stored;
    for (const auto& entry : fs::directory_iterator(home.store)) stored.push_back(entry.path().filename().string());
    std::sort(stored.begin(), stored.end());
    // The digests, and the chunk maps' folder beside them.
    const std::string name = EscapedPathName(fs::absolute(root).string());
    EXPECT_EQ(stored, (std::vector<std::string>{name + ".digests", name + ".maps"}));
    WriteFile(old, oldRecord('a'));
  }
  // Nothing new beside the tree.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(temp.path())) beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"home", "srv", "srv.digests", "state"}));
}

// A few thousand slow clients shrunk to a few dozen: connections from one address beyond the
// limit are refused, and those that trickle a request are cut at its deadline, while another
// player keeps being answered at once.
TEST_F(OperationsTest, SlowClientsFromOneAddressDoNotShutOthersOut) {
  ServerProcess server(root, "127.0.0.1:0",
                       {"--quiet", "--max-per-address", "8", "--request-timeout", "2", "--trusted-proxy", "127.0.0.3"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  std::vector<int> attack;
  for (int i = 0; i < 40; ++i) {
    const int fd = ConnectFrom("127.0.0.2", server.Port());
    if (fd < 0) GTEST_SKIP() << "cannot connect from 127.0.0.2 here";
    attack.push_back(fd);
    ::send(fd, "G", 1, MSG_NOSIGNAL);
  }
  // Those past the limit are closed at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto closedNow = [&attack] {
    int closed = 0;
    for (const int fd : attack) {
      pollfd poller{fd, POLLIN, 0};
      char byte;
      if (::poll(&poller, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    return closed;
  };
  EXPECT_GE(closedNow(), 32 - 2);

  // While the admitted ones trickle on, another player is answered promptly every time.
  const auto attackEnds = Clock::now() + std::chrono::seconds(4);
  int answered = 0;
  int asked = 0;
  while (Clock::now() < attackEnds) {
    for (const int fd : attack) ::send(fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    const auto before = Clock::now();
    const Reply reply = Fetch(server.Url("game=Alpha&platform=Linux"));
    ++asked;
    if (reply.ok && reply.status == 200 && Clock::now() - before < std::chrono::seconds(1)) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(answered, asked);
  // By now every attacking connection is closed: the admitted ones at their deadline.
  EXPECT_EQ(closedNow(), static_cast<int>(attack.size()));
  for (const int fd : attack) ::close(fd);

  // A trusted proxy carries many players: no limit for it.
  std::vector<int> proxied;
  for (int i = 0; i < 20; ++i) proxied.push_back(ConnectFrom("127.0.0.3", server.Port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int open = 0;
  for (const int fd : proxied) {
    pollfd poller{fd, POLLIN, 0};
    if (fd >= 0 && ::poll(&poller, 1, 0) == 0) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 20);
}

// A peer that asks for a large file and stops reading is cut once it has taken nothing for the
// stall time, though the whole reply may already sit in the socket's buffers; a peer that takes
// it as a 1 KiB/s line delivers it is never cut. Such a line keeps the receive window a couple of
// KiB wide and opens it every second or two: a receive buffer of 2 KiB, read 256 bytes at a time.
// A trusted proxy relays a reply as its player takes it, so its stalls are its player's: never cut.
TEST_F(OperationsTest, APeerThatTakesNothingIsCutAndOneThatTakesLittleIsNot) {
  WriteFile(root / "Alpha/Linux/base/big.pak", std::string(3 << 20, 'b'));
  ServerProcess server(root, "127.0.0.1:0", {"--quiet", "--stall-timeout", "5", "--trusted-proxy", "127.0.0.3"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::string request =
      "GET /web/update.php?get=1&game=Alpha&platform=Linux&dir=base&filename=big.pak HTTP/1.1\r\nHost: x\r\n\r\n";
  UniqueFd still = ConnectWithBuffer(server.Port(), 0);
  UniqueFd slow = ConnectWithBuffer(server.Port(), 2048);
  UniqueFd proxy(ConnectFrom("127.0.0.3", server.Port()));  // invalid where only 127.0.0.1 works
  ASSERT_TRUE(still.Valid() && slow.Valid());
  for (const int fd : {still.Get(), slow.Get(), proxy.Get()}) {
    if (fd < 0) continue;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // Three stall times at least, and until the still peer is cut.
  const auto start = Clock::now();
  bool cut = false;
  bool slowEnded = false;
  std::size_t slowTook = 0;
  while (!slowEnded && Clock::now() - start < std::chrono::seconds(60) &&
         (!cut || Clock::now() - start < std::chrono::seconds(16))) {
    char piece[256];
    const ssize_t got = ::recv(slow.Get(), piece, sizeof piece, MSG_DONTWAIT);
    if (got > 0) slowTook += static_cast<std::size_t>(got);
    slowEnded = got == 0 || EndedByServer(slow.Get());
    cut = cut || EndedByServer(still.Get());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(cut);
  EXPECT_FALSE(slowEnded) << "after " << slowTook << " bytes";
  EXPECT_GT(slowTook, 8u * 1024);  // past the first few windows
  if (proxy.Valid()) {
    EXPECT_FALSE(EndedByServer(proxy.Get()));
  }
  EXPECT_TRUE(server.Running());
}

// Behind a trusted proxy each player it forwards has an allowance of requests of its own, set by
// the proxy's last X-Forwarded-For entry whatever the player wrote before it; past it, 503 with
// Retry-After on the same proxy connection, and one line on standard error.
TEST_F(OperationsTest, BehindATrustedProxyEachForwardedPlayerHasItsOwnAllowance) {
  ServerProcess server(root, "127.0.0.1:0", {"--quiet", "--trusted-proxy", "127.0.0.3", "--proxy-rate", "1"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  UniqueFd proxy(ConnectFrom("127.0.0.3", server.Port()));
  if (!proxy.Valid()) GTEST_SKIP() << "cannot connect from 127.0.0.3 here";
  const auto ask = [&proxy](const std::string& forwarded) {
    return AskOn(proxy.Get(), "GET /web/update.php?game=Alpha&platform=Linux HTTP/1.1\r\nHost: x\r\n" + forwarded +
                                  "\r\n");
  };
  // A burst of ten requests' worth, then one a second: twenty at once are not all answered.
  int answered = 0;
  KeptAliveAnswer last;
  for (int i = 0; i < 20; ++i) {
    last = ask("X-Forwarded-For: 198.51.100.7\r\n");
    if (last.status == 200) ++answered;
  }
  EXPECT_GE(answered, 10);
  EXPECT_LT(answered, 20);
  EXPECT_EQ(last.status, 503);
  EXPECT_EQ(last.retryAfter, "1");

  const struct {
    const char* forwarded;
    long status;
  } rows[] = {
      {"X-Forwarded-For: 198.51.100.8\r\n", 200},  // another player
      {"X-Forwarded-For: 198.51.100.8, 198.51.100.7\r\n", 503},  // the first player, posing as it
      {"X-Forwarded-For: 10.9.9.9, 198.51.100.7\r\n", 503},
      {"X-Forwarded-For: 198.51.100.8\r\nX-Forwarded-For: 198.51.100.7\r\n", 503},
      {"X-Forwarded-For: 198.51.100.8\r\n", 200},
  };
  for (const auto& row : rows) EXPECT_EQ(ask(row.forwarded).status, row.status) << row.forwarded;
  const std::string errors = server.ErrorOutput();
  EXPECT_NE(errors.find("198.51.100.7 behind 127.0.0.3"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("198.51.100.8 behind"), std::string::npos) << errors;
}

}  // namespace
