// A player's whole chain (Start, Updater, the test game; terminal front end) against a real nginx
// on loopback serving `update-server export`: a fresh install, an update after the next export,
// and a release switched while a download is under way. A run never leaves a file in place that
// belongs to no release.
#include <algorithm>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/server/server_process.h"
#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;
using servertest::Fetch;
using servertest::HaveNginx;
using servertest::RunCommand;
using servertest::NginxProcess;
using servertest::RunServerCommand;

namespace {


const std::string kSettings = "game=Alpha\ngame_exe=Game\n";

class ExportChain : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveNginx()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    updater = ReadFile(ProgramFolder() / "Updater");
    testGame = ReadFile(TestProgramFolder() / "TestGame");
    Publish("base/Updater", updater);
    Publish("base/Settings.dat", kSettings);
    Publish("base/Game", testGame);
    // nginx's workers run as nobody when the tests run as root.
    fs::permissions(temp.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::copy_file(ProgramFolder() / "Start", game / "Start");
    fs::copy_file(ProgramFolder() / "Updater", game / "Updater");
    WriteFile(game / "Settings.dat", kSettings);
  }

  void Publish(const std::string& relative, const std::string& bytes) {
    const fs::path path = temp / "srv/Alpha/Linux" / relative;
    fs::create_directories(path.parent_path());
    WriteFile(path, bytes);
  }

  // Exports the tree as the next release (release names are seconds: one per second at most).
  std::string Export(const std::vector<std::string>& extra = {}) {
    if (!lastRelease.empty()) std::this_thread::sleep_for(1100ms);
    std::vector<std::string> arguments = {"export", "--root", (temp / "srv").string(), "--out", out.string(),
                                          "--listen", "127.0.0.1:" + std::to_string(port)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const servertest::CommandResult result = RunServerCommand(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    RunCommand("chmod", {"-R", "a+rX", out.string()});
    std::smatch match;
    std::regex_search(result.output, match, std::regex("release (r[0-9]+)"));
    lastRelease = match.size() > 1 ? match[1].str() : std::string();
    return lastRelease;
  }

  // Exports and serves OUT with nginx on a free loopback port; `rate` throttles every reply
  // (nginx's limit_rate) in a configuration of this test's own beside the exported one.
  bool StartNginx(const std::string& rate = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = static_cast<std::uint16_t>(20000 + std::random_device()() % 40000);
      lastRelease.clear();
      Export();
      fs::path config = out / "nginx.conf";
      if (!rate.empty()) {
        std::string text = ReadFile(config);
        text.replace(text.find("http {\n"), 7, "http {\n    limit_rate " + rate + ";\n");
        config = out / "throttled.conf";
        WriteFile(config, text);
      }
      nginx = std::make_unique<NginxProcess>(out, config);
      for (int i = 0; i < 50; ++i) {
        if (Fetch("http://127.0.0.1:" + std::to_string(port) + "/web/update.php?game=Alpha&platform=Linux").ok)
          return true;
        if (!nginx->Running()) break;
        std::this_thread::sleep_for(100ms);
      }
      nginx.reset();
    }
    return false;
  }

  // The size of the largest download under way: big.pak's temporary file, in whichever slot
  // (temp.dat, temp1.dat, ...) it landed while the small files came out of the pack.
  std::uintmax_t LargestDownload() const {
    std::uintmax_t largest = 0;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(game.path(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("temp", 0) != 0 || !name.ends_with(".dat")) continue;
      largest = std::max(largest, entry.file_size(error));
    }
    return largest;
  }

  std::map<std::string, std::string> Environment() const {
    return {{"KESTRUNE_UPDATER_UI", "text"}, {"KESTRUNE_UPDATE_SERVER", "127.0.0.1:" + std::to_string(port)}};
  }

  std::optional<int> Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(game / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, Environment(), scratch.path(), scratch / "out.txt");
    const auto code = child.Wait(120s);
    output = ReadFile(scratch / "out.txt");
    return code;
  }

  std::vector<GameLaunch> LaunchesAfter() {
    WaitForGameLaunch(game / "game-started.txt", 60s);
    std::this_thread::sleep_for(300ms);
    return ReadGameLaunches(game / "game-started.txt");
  }

  std::string Installed(const std::string& name) { return fs::exists(game / name) ? ReadFile(game / name) : "<none>"; }

  TempFolder temp;
  const fs::path out = temp / "www";
  TempFolder game;
  TempFolder scratch;
  std::unique_ptr<NginxProcess> nginx;
  std::uint16_t port = 0;
  std::string lastRelease;
  std::string updater;
  std::string testGame;
  std::string output;
};

TEST_F(ExportChain, FreshInstallThroughStartThenAnUpdateAfterTheNextExport) {
  Publish("data/a.pak", Pattern(300000, 1));
  Publish("data/maps/b.map", Pattern(10241, 2));
  ASSERT_TRUE(StartNginx()) << ReadFile(out / "logs/error.log");

  EXPECT_EQ(Run("Start", {}), 0) << output;
  auto launches = LaunchesAfter();
  ASSERT_EQ(launches.size(), 1u) << output;
  EXPECT_EQ(launches[0].args, "exec_runfull");
  EXPECT_EQ(Installed("Game"), testGame);
  EXPECT_EQ(Installed("a.pak"), Pattern(300000, 1));
  EXPECT_EQ(Installed("maps/b.map"), Pattern(10241, 2));
  EXPECT_FALSE(fs::exists(game / "temp.dat"));

  // The next release changes one file and adds one; nginx goes on without a reload.
  Publish("data/a.pak", Pattern(300000, 3));
  Publish("data/c.pak", Pattern(5000, 4));
  Export();
  fs::remove(game / "game-started.txt");
  EXPECT_EQ(Run("Updater", {"exec_update"}), 1) << output;
  EXPECT_EQ(LaunchesAfter().size(), 1u);
  EXPECT_EQ(Installed("a.pak"), Pattern(300000, 3));
  EXPECT_EQ(Installed("c.pak"), Pattern(5000, 4));
  EXPECT_EQ(Installed("maps/b.map"), Pattern(10241, 2));
}

// Release B is being downloaded (throttled, so the switch surely falls in the middle) when
// release C is exported. Kept releases let the run finish with B whole; a release pruned at once
// (--keep 0) may fail the run, cleanly, with every file still A's or already B's.
TEST_F(ExportChain, AReleaseSwitchedDuringADownloadNeverMixesReleases) {
  constexpr std::size_t kBig = 3 * 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<std::string> exportOptions;
    bool finishes;
  };
  for (const Case& c : {Case{"kept", {}, true}, Case{"pruned at once", {"--keep", "0"}, false}}) {
    SCOPED_TRACE(c.name);
    // A, installed: the player's folder holds it whole.
    WriteFile(game / "Game", testGame);
    fs::permissions(game / "Game", fs::perms::owner_all);
    WriteFile(game / "big.pak", Noise(kBig, 10));
    WriteFile(game / "z.pak", Pattern(20000, 11));
    fs::remove(game / "game-started.txt");
    // B, published and served.
    Publish("data/big.pak", Noise(kBig, 20));
    Publish("data/z.pak", Pattern(20000, 21));
    nginx.reset();
    ASSERT_TRUE(StartNginx("1m")) << ReadFile(out / "logs/error.log");

    Child player({(game / "Updater").string(), "exec_update"}, Environment(), scratch.path(), scratch / "out.txt");
    // The switch, once big.pak is on its way.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (LargestDownload() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GT(LargestDownload(), 0u) << "the download did not begin: " << ReadFile(scratch / "out.txt");
    Publish("data/big.pak", Noise(kBig, 30));
    Publish("data/z.pak", Pattern(20000, 31));
    const std::uintmax_t reached = LargestDownload();
    const bool midway = reached > 0 && reached < kBig;
    Export(c.exportOptions);
    EXPECT_TRUE(midway) << "the switch came after the download";

    const auto code = player.Wait(120s);
    output = ReadFile(scratch / "out.txt");
    ASSERT_TRUE(code.has_value()) << "the Updater did not end: " << output;
    RecordProperty(std::string("exit_code_") + (c.finishes ? "kept" : "pruned"), *code);
    if (c.finishes) {
      EXPECT_EQ(code, 1) << output;
      EXPECT_EQ(Installed("big.pak"), Noise(kBig, 20));
      EXPECT_EQ(Installed("z.pak"), Pattern(20000, 21));
    } else {
      // A file of the pruned release is gone (404: the listing and the server disagree, code 0),
      // or the next fetch failed (5), or the run finished first (1): never a wrong file.
      EXPECT_TRUE(*code == 0 || *code == 1 || *code == 5) << *code << output;
      const std::string big = Installed("big.pak");
      EXPECT_TRUE(big == Noise(kBig, 10) || big == Noise(kBig, 20)) << "big.pak belongs to no release";
      const std::string z = Installed("z.pak");
      EXPECT_TRUE(z == Pattern(20000, 11) || z == Pattern(20000, 21)) << "z.pak belongs to no release";
    }
    EXPECT_EQ(Installed("Game"), testGame);
    EXPECT_EQ(Installed("Updater"), updater);
    EXPECT_EQ(LargestDownload(), 0u) << "a download's temporary file was left behind";
    // The game ends before the next case.
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace
