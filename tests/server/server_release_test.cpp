// Releasing while players download: a file changed during a reply ends that reply (no mixed body,
// no busy worker), and a root switched to a new release is served whole from the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/server/server_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::Noise;
using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

// A download read slowly: the request, then the answer as far as it has come.
class SlowDownload {
 public:
  SlowDownload(std::uint16_t port, const std::string& target) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer keeps most of the file on the server's side of the connection.
    const int small = 64 * 1024;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~SlowDownload() { ::close(m_fd); }

  // Reads until `bytes` of answer have come (or the connection ends).
  void ReadAtLeast(std::size_t bytes) {
    while (m_answer.size() < bytes && ReadSome(std::chrono::seconds(10))) {
    }
  }
  // Reads until the server closes; false when it does not within `limit`.
  bool ReadToEnd(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!ReadSome(std::chrono::seconds(1)) && m_closed) return true;
    }
    return false;
  }
  std::string Body() const {
    const std::size_t end = m_answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : m_answer.substr(end + 4);
  }

 private:
  bool ReadSome(std::chrono::milliseconds wait) {
    pollfd poller{m_fd, POLLIN, 0};
    if (::poll(&poller, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[16384];
    const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      m_closed = true;
      return false;
    }
    m_answer.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int m_fd = -1;
  std::string m_answer;
  bool m_closed = false;
};

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp / "srv";
    fs::create_directories(root / "Alpha/Linux/base");
    WriteFile(root / "Alpha/Linux/base/Updater", "u");
    WriteFile(root / "Alpha/Linux/base/Settings.dat", "s");
    big = Noise(32 * 1024 * 1024, 1);
    WriteFile(root / "Alpha/Linux/base/big.pak", big);
  }
  static std::string Target(const std::string& file) {
    return "/web/update.php?get=1&game=Alpha&platform=Linux&dir=base&filename=" + file;
  }

  TempFolder temp;
  fs::path root;
  std::string big;
};

TEST_F(ReleaseTest, AFileChangedDuringAReplyEndsItWithoutAMixedBodyOrABusyWorker) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  struct Change {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Change> changes = {
      {"truncated", [](const fs::path& file) { fs::resize_file(file, 1000); }},
      {"rewritten in place, same size",
       [this](const fs::path& file) {
         std::string other = big;
         for (std::size_t i = 0; i < other.size(); i += 4096) other[i] = static_cast<char>(~other[i]);
         FILE* out = std::fopen(file.c_str(), "r+b");
         ASSERT_NE(out, nullptr);
         std::fwrite(other.data(), 1, other.size(), out);
         std::fclose(out);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const fs::path file = root / "Alpha/Linux/base/big.pak";
    WriteFile(file, big);
    SlowDownload download(server.Port(), Target("big.pak"));
    download.ReadAtLeast(256 * 1024);
    change.make(file);
    const long before = server.CpuTicks();
    ASSERT_TRUE(download.ReadToEnd(std::chrono::seconds(20))) << "the reply was not ended";
    const std::string body = download.Body();
    EXPECT_LT(body.size(), big.size());
    EXPECT_TRUE(big.compare(0, body.size(), body) == 0) << "a body mixing two versions";
    // Idle again: no worker left spinning on the file.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = server.CpuTicks();
    EXPECT_LT(after - before, 50) << "processor ticks used while idle";
  }
  ASSERT_TRUE(server.Running());
  WriteFile(root / "Alpha/Linux/base/big.pak", big);
  EXPECT_TRUE(Fetch(server.Url("get=1&game=Alpha&platform=Linux&dir=base&filename=big.pak")).body == big);
}

TEST_F(ReleaseTest, ServesTheNewTreeOnceTheRootIsSwitched) {
  const fs::path releases = temp / "releases";
  fs::create_directories(releases);
  fs::rename(root, releases / "r1");
  fs::create_directories(releases / "r2/Alpha/Linux/base");
  WriteFile(releases / "r2/Alpha/Linux/base/Updater", "u2");
  WriteFile(releases / "r2/Alpha/Linux/base/Settings.dat", "s");
  WriteFile(releases / "r2/Alpha/Linux/base/big.pak", "release two");
  const fs::path current = temp / "current";
  fs::create_symlink("releases/r1", current);

  ServerProcess server(current);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::string listing = "game=Alpha&platform=Linux";
  const std::string file = "get=1&game=Alpha&platform=Linux&dir=base&filename=big.pak";
  EXPECT_NE(Fetch(server.Url(listing)).body.find("big.pak," + Md5sumOf(releases / "r1/Alpha/Linux/base/big.pak")),
            std::string::npos);

  // Switched the usual way: a new link renamed over the old one.
  fs::create_symlink("releases/r2", temp / "current.new");
  fs::rename(temp / "current.new", current);
  const std::string two = Fetch(server.Url(listing)).body;
  EXPECT_EQ(two, "dir:base,3\nSettings.dat," + Md5sumOf(releases / "r2/Alpha/Linux/base/Settings.dat") +
                     "\nUpdater," + Md5sumOf(releases / "r2/Alpha/Linux/base/Updater") + "\nbig.pak," +
                     Md5sumOf(releases / "r2/Alpha/Linux/base/big.pak") + "\n");
  EXPECT_EQ(Fetch(server.Url(file)).body, "release two");

  // A change in the new release shows at once: it is watched in turn.
  WriteFile(releases / "r2/Alpha/Linux/base/big.pak", "release two, amended");
  EXPECT_NE(Fetch(server.Url(listing)).body.find("big.pak," + Md5sumOf(releases / "r2/Alpha/Linux/base/big.pak")),
            std::string::npos);

  // And back by renaming release folders themselves under the name the link gives.
  fs::rename(releases / "r2", releases / "r2.old");
  fs::rename(releases / "r1", releases / "r2");
  EXPECT_NE(Fetch(server.Url(listing)).body.find("big.pak," + Md5sumOf(releases / "r2/Alpha/Linux/base/big.pak")),
            std::string::npos);
  EXPECT_TRUE(Fetch(server.Url(file)).body == big);
}

TEST_F(ReleaseTest, KeepsListingsFreshAfterTheWatchIsLost) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::string listing = "game=Alpha&platform=Linux";
  ASSERT_EQ(Fetch(server.Url(listing)).status, 200);
  // Renamed away and back: the watch of the root is gone, the folder is the same.
  fs::rename(root, temp / "moved");
  fs::rename(temp / "moved", root);
  for (int round = 0; round < 3; ++round) {
    WriteFile(root / "Alpha/Linux/base/Settings.dat", "settings " + std::to_string(round));
    EXPECT_NE(Fetch(server.Url(listing)).body.find("Settings.dat," + Md5sumOf(root / "Alpha/Linux/base/Settings.dat")),
              std::string::npos)
        << round;
  }
  EXPECT_NE(server.ErrorOutput().find("watching " + fs::canonical(root).string() + " again"), std::string::npos)
      << server.ErrorOutput();
}

}  // namespace
