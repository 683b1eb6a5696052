// The listing update-server answers right after a change to the published files must be the one a
// fresh walk of the tree gives: no stale listing, no stale digest, whatever the change and however
// fast the request follows it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/server_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

// Overwrites the start of `file` without truncating it, as an editor saving in place would.
void Overwrite(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(bytes.size()));
}

// The listing of a platform folder by a walk of its own: every folder, its regular files below it
// sorted by path, and their digests by md5sum.
std::string WalkListing(const fs::path& platform) {
  std::vector<std::string> dirs;
  const auto hidden = [](const fs::path& relative) {
    for (const fs::path& part : relative)
      if (part.string().front() == '.') return true;
    return false;
  };
  for (const auto& entry : fs::directory_iterator(platform))
    if (entry.is_directory() && !hidden(entry.path().filename())) dirs.push_back(entry.path().filename().string());
  std::sort(dirs.begin(), dirs.end());
  std::string body;
  for (const std::string& dir : dirs) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(platform / dir))
      if (entry.is_regular_file() && !hidden(fs::relative(entry.path(), platform / dir)))
        files.push_back(fs::relative(entry.path(), platform / dir).generic_string());
    if (files.empty()) continue;
    std::sort(files.begin(), files.end());
    std::vector<std::string> arguments = {"--"};
    for (const std::string& file : files) arguments.push_back((platform / dir / file).string());
    std::istringstream sums(RunCommand("md5sum", arguments).output);
    body += "dir:" + dir + "," + std::to_string(files.size()) + "\n";
    for (const std::string& file : files) {
      std::string line;
      std::getline(sums, line);
      body += file + "," + line.substr(0, 32) + "\n";
    }
  }
  return body;
}

class FreshListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp.path() / "srv";
    Put("base/Updater", "#!/bin/sh\n");
    Put("base/data/one.dat", "one-one-one");
    Put("extra/readme.txt", "read me\n");
  }
  fs::path Game() const { return root / "Alpha" / "Linux"; }
  void Put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((Game() / relative).parent_path());
    WriteFile(Game() / relative, bytes);
  }
  std::string Listing(const ServerProcess& server) { return Fetch(server.Url("game=Alpha&platform=Linux")).body; }

  TempFolder temp;
  fs::path root;
};

TEST_F(FreshListingTest, EveryChangeShowsInTheVeryNextListing) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  ASSERT_EQ(Listing(server), WalkListing(Game()));

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const fs::path outside = temp.path() / "staging";
  const std::vector<Change> changes = {
      {"file rewritten in place, same size", [&] { Overwrite(Game() / "base/data/one.dat", "ONE-ONE-ONE"); }},
      {"file added", [&] { Put("base/data/two.dat", "two"); }},
      {"file added in a nested folder", [&] { Put("base/data/deep/er/three.dat", "three"); }},
      {"file in the new nested folder rewritten", [&] { Overwrite(Game() / "base/data/deep/er/three.dat", "THREE"); }},
      {"file deleted", [&] { fs::remove(Game() / "base/data/two.dat"); }},
      {"file renamed over another",
       [&] {
         WriteFile(Game() / "base/.incoming", "new updater");
         fs::rename(Game() / "base/.incoming", Game() / "base/Updater");
       }},
      {"new directory with files", [&] { Put("maps/m1.map", "map one"); }},
      {"folder moved in from outside",
       [&] {
         fs::create_directories(outside / "sounds/music");
         WriteFile(outside / "sounds/music/theme.ogg", "la la");
         fs::rename(outside / "sounds", Game() / "sounds");
       }},
      {"file in the moved-in folder rewritten", [&] { Overwrite(Game() / "sounds/music/theme.ogg", "LA LA"); }},
      {"folder renamed", [&] { fs::rename(Game() / "base/data/deep", Game() / "base/data/shallow"); }},
      {"file added in the renamed folder", [&] { Put("base/data/shallow/er/four.dat", "four"); }},
      {"folder moved out", [&] { fs::rename(Game() / "sounds", outside / "sounds"); }},
      {"directory emptied", [&] { fs::remove(Game() / "maps/m1.map"); }},
      {"file truncated to nothing", [&] { WriteFile(Game() / "extra/readme.txt", ""); }},
  };
  for (const Change& change : changes) {
    change.make();
    EXPECT_EQ(Listing(server), WalkListing(Game())) << "after: " << change.what;
  }

  // Rewrites within the same tick of the file clock keep size and times; the digest must follow.
  for (int round = 0; round < 40; ++round) {
    Overwrite(Game() / "base/data/one.dat", "round " + std::to_string(round % 10) + "     ");
    const std::string listing = Listing(server);
    ASSERT_NE(listing.find("data/one.dat," + Md5sumOf(Game() / "base/data/one.dat")), std::string::npos)
        << "round " << round << "\n" << listing;
  }
}

TEST_F(FreshListingTest, AChangeShowsWhileOtherPlayersKeepAsking) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> players;
  for (int i = 0; i < 8; ++i) {
    players.emplace_back([&] {
      while (!done) {
        const Reply reply = Fetch(server.Url("game=Alpha&platform=Linux"));
        if (!reply.ok || reply.status != 200) ++failed;
      }
    });
  }
  const fs::path file = Game() / "base/data/one.dat";
  for (int round = 0; round < 30; ++round) {
    const std::string content = "content " + std::to_string(round) + std::string(round, '.');
    WriteFile(file, content);
    const std::string listing = Listing(server);
    EXPECT_NE(listing.find("data/one.dat," + Md5sumOf(file)), std::string::npos) << "round " << round << "\n"
                                                                                   << listing;
  }
  done = true;
  for (std::thread& player : players) player.join();
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
