// The Windows programs as a player meets them: Start.exe, Updater.exe and the test game under
// Wine in an X display, against the real update-server on loopback. Message boxes are answered
// with xdotool, as a player would answer them.
//
// Wine gives every process it starts a session of its own, so a process group does not reach the
// Updater or the game. Every process of a test carries a tag in its environment instead; the test
// finds its windows and its leftovers by that tag and touches nothing else on the machine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr const char* kTagVariable = "KESTRUNE_E2E_RUN";
// Only these are ever killed by tag: Wine's own services may carry the tag too when our process
// happened to start the shared wineserver, and other tests still need them.
const std::set<std::string> kOurPrograms = {"Start.exe", "Updater.exe", "Updater2.exe", "Game.exe"};

// One Windows build: the variable naming its tree and the platform value it sends.
struct WinBuild {
  std::string name;
  const char* variable;
  std::string platform;
};

class WineChain : public testing::TestWithParam<WinBuild> {
 protected:
  void SetUp() override {
    const auto build = GetEnvironment(GetParam().variable);
    platform = GetParam().platform;
    if (!build || !fs::exists(fs::path(*build) / "bin" / "Start.exe") ||
        !fs::exists(fs::path(*build) / "tests" / "TestGame.exe"))
      GTEST_SKIP() << "no " << GetParam().name << " build (bin/Start.exe and tests/TestGame.exe in "
                   << GetParam().variable << ")";
    const auto display = GetEnvironment("DISPLAY");
    if (!display || display->empty() || std::system("xdpyinfo >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs an X display (DISPLAY)";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
    if (std::system("command -v wine >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs wine";
    winBin = fs::path(*build) / "bin";
    testGame = ReadFile(fs::path(*build) / "tests" / "TestGame.exe");
    tag = scratch.path().filename().string();
  }

  void TearDown() override {
    for (const pid_t pid : TaggedProcesses()) kill(pid, SIGKILL);
  }

  void Publish(const std::string& dir, const std::string& name, const std::string& bytes) {
    const fs::path path = root / "Alpha" / platform / dir / name;
    fs::create_directories(path.parent_path());
    WriteFile(path, bytes);
  }
  std::string Installed(const std::string& name) { return ReadFile(game / name); }
  bool Has(const std::string& name) { return fs::exists(game / name); }

  // Runs a program of the game folder under Wine, from an unrelated working folder as a shortcut
  // might, with the test's tag and server address.
  std::unique_ptr<Child> Launch(const std::string& program, const std::vector<std::string>& args,
                                const std::string& server, std::map<std::string, std::string> environment = {}) {
    std::vector<std::string> argv = WineCommand();
    argv.push_back((game / program).string());
    argv.insert(argv.end(), args.begin(), args.end());
    environment.emplace(kTagVariable, tag);
    environment.emplace("KESTRUNE_UPDATE_SERVER", server);
    return std::make_unique<Child>(argv, environment, scratch.path(), scratch / (program + ".out"));
  }

  // Our programs of this test that are still running, found by the tag Wine hands down.
  std::vector<pid_t> TaggedProcesses() {
    std::vector<pid_t> pids;
    const std::string marker = std::string(kTagVariable) + "=" + tag;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string comm = ReadFile(entry.path() / "comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (!kOurPrograms.count(comm)) continue;
      const std::string environment = ReadFile(entry.path() / "environ");
      std::size_t at = 0;
      for (; (at = environment.find(marker, at)) != std::string::npos; at += marker.size()) {
        const bool starts = at == 0 || environment[at - 1] == '\0';
        const bool ends = at + marker.size() == environment.size() || environment[at + marker.size()] == '\0';
        if (starts && ends) break;
      }
      if (at != std::string::npos) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
  }

  // True when the launched program and every program of this test have ended: nothing is left
  // that could still show a window or write a file.
  bool NothingLeftRunning(Child* launched) {
    return (launched == nullptr || launched->HasEnded()) && TaggedProcesses().empty();
  }

  // A message box ("Auto Update") of one of this test's processes, within `timeout`; the wait
  // ends early once `launched` and its children have ended.
  std::optional<std::string> FindMessageBox(std::chrono::milliseconds timeout, Child* launched = nullptr) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (launched && NothingLeftRunning(launched)) return std::nullopt;
      const std::vector<pid_t> ours = TaggedProcesses();
      for (const auto& window : Lines(Capture("xdotool search --name '^Auto Update$' 2>/dev/null"))) {
        const std::string pid = Capture("xdotool getwindowpid " + window + " 2>/dev/null");
        for (const pid_t p : ours)
          if (!pid.empty() && std::atol(pid.c_str()) == p) return window;
      }
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // Presses Return on the box until it has gone; the first key may arrive before it takes input.
  bool AnswerMessageBox(const std::string& window) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      std::system(("xdotool windowfocus --sync " + window + " key Return >/dev/null 2>&1").c_str());
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        if (std::system(("xdotool getwindowname " + window + " >/dev/null 2>&1").c_str()) != 0) return true;
      }
    }
    return false;
  }

  // Waits for a file that the chain writes, ending early once nothing of the test runs any more.
  bool WaitForChainFile(const fs::path& path, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const bool ended = NothingLeftRunning(nullptr);
      std::error_code error;
      if (fs::exists(path, error) && fs::file_size(path, error) > 0) return true;  // written, not only made
      if (ended || std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(200ms);
    }
  }

  // Waits until every program of this test has ended (the Updater chain and the game).
  bool WaitForChainToEnd(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!TaggedProcesses().empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  std::vector<GameLaunch> Launches() { return ReadGameLaunches(game / "game-started.txt"); }

  // The game folder as the Windows programs see it through Wine's Z: drive.
  std::string WindowsPathOfGame() {
    std::string path = "Z:" + game.path().string();
    for (auto& c : path)
      if (c == '/') c = '\\';
    return path;
  }

  void InstallLauncher(const std::string& updaterBytes) {
    fs::copy_file(winBin / "Start.exe", game / "Start.exe");
    WriteFile(game / "Updater.exe", updaterBytes);
    WriteFile(game / "Settings.dat", settings);
  }

  std::string platform;
  fs::path winBin;
  std::string testGame;
  std::string tag;
  TempFolder root;
  TempFolder game;
  TempFolder scratch;
  const std::string settings = "game=Alpha\ngame_exe=Game.exe\n";
};

TEST_P(WineChain, FirstInstallThroughStartFetchesTheGameAndStartsItOnline) {
  const std::string updater = ReadFile(winBin / "Updater.exe");
  Publish("base", "Updater.exe", updater);
  Publish("base", "Settings.dat", settings);
  Publish("base", "Game.exe", testGame);
  Publish("data", "a.pak", Pattern(300000, 1));
  Publish("data", "b.map", Pattern(10241, 2));  // one byte past a whole chunk
  InstallLauncher(updater);
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  auto start = Launch("Start.exe", {}, server.address());
  ASSERT_TRUE(start->started());
  const auto notice = FindMessageBox(60s, start.get());
  ASSERT_TRUE(notice) << "the first-install notice did not appear";
  EXPECT_FALSE(Has("Game.exe")) << "files arrived before the player had read the notice";
  ASSERT_TRUE(AnswerMessageBox(*notice));

  ASSERT_EQ(start->Wait(120s), 0);
  ASSERT_TRUE(WaitForChainFile(game / "game-started.txt", 60s));
  EXPECT_TRUE(WaitForChainToEnd(60s));
  EXPECT_FALSE(FindMessageBox(0ms)) << "a message box is left open";
  const std::vector<GameLaunch> launches = Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args, "exec_runfull");
  EXPECT_EQ(launches[0].cwd, WindowsPathOfGame());
  EXPECT_EQ(Installed("Game.exe"), testGame);
  EXPECT_EQ(Installed("a.pak"), Pattern(300000, 1));
  EXPECT_EQ(Installed("b.map"), Pattern(10241, 2));
  EXPECT_EQ(Installed("Updater.exe"), updater);
  EXPECT_FALSE(Has("temp.dat"));
}

// Names beyond ASCII, as a publisher in any language gives them: folders, files and the game
// program itself are installed under their own names, the game starts, and a second run finds
// nothing to do.
TEST_P(WineChain, NamesBeyondAsciiAreInstalledUnderTheirOwnNames) {
  const std::string gameExe = "\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0 \xc3\x84.exe";  // "Игра Ä.exe"
  const std::string level = "Level 02 \xe2\x80\x93 Fj\xc3\xb6rd/map.dat";              // "Level 02 – Fjörd/"
  const std::string assets = "\xc3\x9cn\xc3\xaf" "code \xc3\x84sets/tex.pak";           // "Ünïcode Äsets/"
  const std::string manual = "\xd0\xa0\xd1\x83\xd0\xba\xd0\xbe\xd0\xb2\xd0\xbe\xd0\xb4\xd1\x81\xd1\x82\xd0\xb2\xd0\xbe.txt";  // "Руководство.txt"
  const std::string named = "game=Alpha\ngame_exe=" + gameExe + "\n";
  const std::string updater = ReadFile(winBin / "Updater.exe");
  Publish("base", "Updater.exe", updater);
  Publish("base", "Settings.dat", named);
  Publish("base", gameExe, testGame);
  Publish("data", level, Pattern(20000, 1));
  Publish("data", assets, Pattern(3000, 2));
  Publish("data", manual, "read me");
  InstallLauncher(updater);
  WriteFile(game / "Settings.dat", named);
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  const fs::path firstLog = scratch / "first.log";
  auto first = Launch("Updater.exe", {"exec_update"}, server.address(), {{"KESTRUNE_LOG", firstLog.string()}});
  const auto notice = FindMessageBox(60s, first.get());
  ASSERT_TRUE(notice) << "the first-install notice did not appear";
  ASSERT_TRUE(AnswerMessageBox(*notice));
  ASSERT_EQ(first->Wait(120s), 1);
  // The game is not found by its program's name as the others are: it ends by itself.
  ASSERT_TRUE(WaitForGameLaunch(game / "game-started.txt", 60s)) << ReadFile(firstLog);
  EXPECT_TRUE(WaitForChainToEnd(60s));
  EXPECT_EQ(Installed(gameExe), testGame);
  EXPECT_EQ(Installed(level), Pattern(20000, 1));
  EXPECT_EQ(Installed(assets), Pattern(3000, 2));
  EXPECT_EQ(Installed(manual), "read me");
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(game.path()))
    names.push_back(fs::relative(entry.path(), game.path()).generic_string());
  for (const std::string& name : names) EXPECT_EQ(name.find("\xc3\x83"), std::string::npos) << name << " is garbled";
  ASSERT_EQ(Launches().size(), 1u);
  EXPECT_EQ(Launches()[0].args, "exec_runfull");

  fs::remove(game / "game-started.txt");
  const fs::path log = scratch / "second.log";
  auto second = Launch("Updater.exe", {"exec_update"}, server.address(), {{"KESTRUNE_LOG", log.string()}});
  ASSERT_EQ(second->Wait(120s), 1);
  ASSERT_TRUE(WaitForGameLaunch(game / "game-started.txt", 60s)) << ReadFile(log);
  EXPECT_TRUE(WaitForChainToEnd(60s));
  EXPECT_NE(ReadFile(log).find(" 0 files outdated"), std::string::npos) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("outcome: up to date"), std::string::npos) << ReadFile(log);
  ASSERT_EQ(Launches().size(), 1u);
  EXPECT_EQ(Launches()[0].args, "exec_runfull");
}

// A launcher runs Start.exe and takes its end for the game's: with KESTRUNE_WAIT_FOR_GAME=1 the
// Updater waits for the game, so Start ends with it; by default Start ends while it still runs.
TEST_P(WineChain, WaitingForTheGameStartEndsOnlyWithTheGame) {
  const std::string updater = ReadFile(winBin / "Updater.exe");
  Publish("base", "Updater.exe", updater);
  Publish("base", "Settings.dat", settings);
  Publish("base", "Game.exe", testGame);
  InstallLauncher(updater);
  WriteFile(game / "Game.exe", testGame);  // installed and current: no notice, no download
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "default");
    fs::remove(game / "game-started.txt");
    std::map<std::string, std::string> environment = {{"KESTRUNE_TEST_GAME_HOLD_MS", "4000"}};
    if (wait) environment["KESTRUNE_WAIT_FOR_GAME"] = "1";
    auto start = Launch("Start.exe", {}, server.address(), environment);
    ASSERT_TRUE(start->started());
    ASSERT_EQ(start->Wait(120s), 0);
    EXPECT_EQ(TaggedProcesses().empty(), wait) << "the game outlived Start only without the wait";
    ASSERT_TRUE(WaitForChainFile(game / "game-started.txt", 60s));
    EXPECT_TRUE(WaitForChainToEnd(60s));
    const std::vector<GameLaunch> launches = Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].args, "exec_runfull");
  }
}

TEST_P(WineChain, NewerUpdaterReplacesTheInstalledOneAcrossProcesses) {
  // PE files tolerate trailing bytes, so the published copy differs and still runs.
  const std::string installed = ReadFile(winBin / "Updater.exe");
  const std::string published = installed + std::string("\0next release of the updater\n", 29);
  const std::string newSettings = settings + "channel=next\n";
  Publish("base", "Updater.exe", published);
  Publish("base", "Settings.dat", newSettings);
  Publish("base", "Game.exe", testGame);
  Publish("data", "a.pak", Pattern(50000, 3));
  InstallLauncher(installed);
  WriteFile(game / "Game.exe", testGame);  // the game is there: no first-install notice
  WriteFile(game / "a.pak", "an older a.pak");
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  // Start ends with the old Updater (code 3); Updater2.exe and the new Updater.exe go on alone.
  auto start = Launch("Start.exe", {}, server.address());
  ASSERT_TRUE(start->started());
  ASSERT_EQ(start->Wait(120s), 0);
  ASSERT_TRUE(WaitForChainFile(game / "game-started.txt", 120s)) << "the chain did not reach the game";
  EXPECT_TRUE(WaitForChainToEnd(60s));
  EXPECT_FALSE(FindMessageBox(0ms)) << "a message box is left open";

  EXPECT_EQ(Installed("Updater.exe"), published);
  EXPECT_EQ(Installed("Settings.dat"), newSettings);
  EXPECT_FALSE(Has("Updater2.exe"));
  EXPECT_FALSE(Has("Settings2.dat"));
  EXPECT_FALSE(Has("temp.dat"));
  EXPECT_EQ(Installed("a.pak"), Pattern(50000, 3));  // fetched by the new Updater's run
  const std::vector<GameLaunch> launches = Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args, "exec_runfull");
  EXPECT_EQ(launches[0].cwd, WindowsPathOfGame());
}

TEST_P(WineChain, WithoutTheServerTheGameStartsInSinglePlayerOnlyAfterTheNotice) {
  InstallLauncher(ReadFile(winBin / "Updater.exe"));
  WriteFile(game / "Game.exe", testGame);

  auto updater = Launch("Updater.exe", {"exec_update"}, "127.0.0.1:1");  // nothing listens there
  ASSERT_TRUE(updater->started());
  const auto box = FindMessageBox(60s, updater.get());
  ASSERT_TRUE(box) << "no message box appeared";
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Has("game-started.txt")) << "the game started while the message was still open";
  ASSERT_TRUE(AnswerMessageBox(*box));

  ASSERT_EQ(updater->Wait(60s), 5);
  ASSERT_TRUE(WaitForChainFile(game / "game-started.txt", 60s));
  EXPECT_TRUE(WaitForChainToEnd(60s));
  const std::vector<GameLaunch> launches = Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args, "exec_runsp");
}

// A second Start.exe (or Updater.exe) while the first one's Updater holds the folder (here at its
// first-install notice): it says at once that an update is running, ends with code 4 and touches
// nothing; the first run then goes on to the game.
TEST_P(WineChain, ASecondStartWhileOneIsUpdatingIsToldAtOnceAndTouchesNothing) {
  const std::string updater = ReadFile(winBin / "Updater.exe");
  Publish("base", "Updater.exe", updater);
  Publish("base", "Settings.dat", settings);
  Publish("base", "Game.exe", testGame);
  InstallLauncher(updater);
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  auto first = Launch("Start.exe", {}, server.address());
  const auto notice = FindMessageBox(60s, first.get());
  ASSERT_TRUE(notice) << "the first-install notice did not appear";
  const auto folderState = [&] {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> state;
    for (const auto& entry : fs::directory_iterator(game.path()))
      state[entry.path().filename().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
    return state;
  };
  const auto before = folderState();

  for (const auto& [program, code] : {std::pair{"Start.exe", 0}, std::pair{"Updater.exe", 4}}) {
    SCOPED_TRACE(program);
    const fs::path log = scratch / (std::string(program) + ".log");
    std::vector<std::string> args;
    if (std::string(program) == "Updater.exe") args.push_back("exec_update");
    auto second = Launch(program, args, server.address(), {{"KESTRUNE_LOG", log.string()}});
    std::optional<std::string> box;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!box && std::chrono::steady_clock::now() < end && !second->HasEnded()) {
      for (const auto& window : Lines(Capture("xdotool search --name '^Auto Update$' 2>/dev/null")))
        if (window != *notice) box = window;
      if (!box) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(box) << "the second one showed no message";
    ASSERT_TRUE(AnswerMessageBox(*box));
    // At once: long before the wait for a hand-over would give up.
    EXPECT_EQ(second->Wait(20s), code);
    EXPECT_NE(ReadFile(log).find("another Updater is updating this game"), std::string::npos) << ReadFile(log);
  }
  EXPECT_EQ(folderState(), before);

  ASSERT_TRUE(AnswerMessageBox(*notice));
  EXPECT_EQ(first->Wait(120s), 0);
  ASSERT_TRUE(WaitForChainFile(game / "game-started.txt", 60s));
  EXPECT_TRUE(WaitForChainToEnd(60s));
  ASSERT_EQ(Launches().size(), 1u);
  EXPECT_EQ(Launches()[0].args, "exec_runfull");
}

// While the game of a waiting Updater runs, the folder is the game's: a second Updater finds the
// game running (code 4), not an update.
TEST_P(WineChain, WhileTheGameRunsASecondUpdaterFindsTheGameRunning) {
  const std::string updater = ReadFile(winBin / "Updater.exe");
  Publish("base", "Updater.exe", updater);
  Publish("base", "Settings.dat", settings);
  Publish("base", "Game.exe", testGame);
  InstallLauncher(updater);
  WriteFile(game / "Game.exe", testGame);
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  auto start = Launch("Start.exe", {}, server.address(),
                      {{"KESTRUNE_WAIT_FOR_GAME", "1"}, {"KESTRUNE_TEST_GAME_HOLD_MS", "15000"}});
  ASSERT_TRUE(WaitForGameLaunch(game / "game-started.txt", 60s));
  const fs::path log = scratch / "second.log";
  auto second = Launch("Updater.exe", {"exec_update"}, server.address(), {{"KESTRUNE_LOG", log.string()}});
  const auto box = FindMessageBox(60s, second.get());
  ASSERT_TRUE(box) << "the second Updater showed no message";
  ASSERT_TRUE(AnswerMessageBox(*box));
  EXPECT_EQ(second->Wait(60s), 4);
  EXPECT_NE(ReadFile(log).find("game running: Game.exe is in use"), std::string::npos) << ReadFile(log);
  EXPECT_EQ(start->Wait(120s), 0);
  EXPECT_TRUE(WaitForChainToEnd(60s));
  EXPECT_EQ(Launches().size(), 1u);
}

// A file spoilt on its way (the listing read again still names it as before): the run ends as
// the server cannot be used now, and with that file missing the game is not started, not even in
// single-player mode; the player is told why.
TEST_P(WineChain, AGameWithAListedFileMissingIsNotStarted) {
  const std::string updater = ReadFile(winBin / "Updater.exe");
  Publish("base", "Updater.exe", updater);
  Publish("base", "Settings.dat", settings);
  Publish("base", "Game.exe", testGame);
  Publish("data", "a.pak", Pattern(30000, 1));
  InstallLauncher(updater);
  WriteFile(game / "Game.exe", testGame);  // installed: no first-install notice
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  WriteFile(scratch / "spoilt.pak", "not the publisher's a.pak");
  BackgroundProgram proxy({"python3", (SourceFolder() / "tests/e2e/tampering_proxy.py").string(), "--upstream",
                           server.address(), "--file", "a.pak", "--bytes", (scratch / "spoilt.pak").string(),
                           "--keep-listing"});
  const auto line = proxy.WaitForLine("listening on");
  ASSERT_TRUE(line);

  const fs::path log = scratch / "run.log";
  auto updaterRun = Launch("Updater.exe", {"exec_update"}, AddressFromListeningLine(*line), {{"KESTRUNE_LOG", log.string()}});
  const auto box = FindMessageBox(60s, updaterRun.get());
  ASSERT_TRUE(box) << "no message box appeared";
  ASSERT_TRUE(AnswerMessageBox(*box));
  ASSERT_EQ(updaterRun->Wait(60s), 5);
  EXPECT_TRUE(WaitForChainToEnd(60s));
  EXPECT_FALSE(Has("game-started.txt")) << "the game started with a.pak missing";
  EXPECT_FALSE(Has("a.pak"));
  EXPECT_NE(ReadFile(log).find("listed files missing from the folder: 1, the first a.pak"), std::string::npos)
      << ReadFile(log);
}

// Signed releases on Windows: the real update-server signs with a key the settings trust; a
// signed install is accepted, and a listing changed on the way is refused before anything is
// fetched, the game starting in single-player mode.
TEST_P(WineChain, ASignedInstallIsAcceptedAndATamperedListingRefused) {
  const ProgramRun made = RunProgramToEnd(
      {(ProgramFolder() / "update-server").string(), "keygen", "--out", (scratch / "alpha.key").string()}, scratch.path());
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::size_t at = made.output.find("update_key=");
  ASSERT_NE(at, std::string::npos) << made.output;
  const std::string keyed = settings + made.output.substr(at, made.output.find('\n', at) - at) + "\n";
  const std::string updater = ReadFile(winBin / "Updater.exe");
  Publish("base", "Updater.exe", updater);
  Publish("base", "Settings.dat", keyed);
  Publish("base", "Game.exe", testGame);
  Publish("data", "a.pak", Pattern(300000, 1));
  InstallLauncher(updater);
  WriteFile(game / "Settings.dat", keyed);
  WriteFile(game / "Game.exe", testGame);  // installed: no first-install notice
  UpdateServer server(root.path(), {"--signing-key", (scratch / "alpha.key").string()});
  ASSERT_TRUE(server.ok());

  auto signedRun = Launch("Updater.exe", {"exec_update"}, server.address());
  ASSERT_EQ(signedRun->Wait(120s), 1);
  ASSERT_TRUE(WaitForChainFile(game / "game-started.txt", 60s));
  EXPECT_TRUE(WaitForChainToEnd(60s));
  EXPECT_EQ(Installed("a.pak"), Pattern(300000, 1));
  EXPECT_EQ(Installed("release.dat").rfind("release=", 0), 0u);
  ASSERT_EQ(Launches().size(), 1u);
  EXPECT_EQ(Launches()[0].args, "exec_runfull");

  // Someone on the way swaps a.pak and its MD5 in the listing.
  Publish("data", "a.pak", Pattern(300000, 2));
  fs::remove(game / "game-started.txt");
  WriteFile(scratch / "evil.pak", "not the publisher's a.pak");
  BackgroundProgram proxy({"python3", (SourceFolder() / "tests/e2e/tampering_proxy.py").string(), "--upstream",
                           server.address(), "--file", "a.pak", "--bytes", (scratch / "evil.pak").string()});
  const auto line = proxy.WaitForLine("listening on");
  ASSERT_TRUE(line);
  const std::string release = Installed("release.dat");
  auto refused = Launch("Updater.exe", {"exec_update"}, AddressFromListeningLine(*line));
  const auto box = FindMessageBox(60s, refused.get());
  ASSERT_TRUE(box) << "no message box appeared";
  ASSERT_TRUE(AnswerMessageBox(*box));
  ASSERT_EQ(refused->Wait(60s), 5);
  ASSERT_TRUE(WaitForChainFile(game / "game-started.txt", 60s));
  EXPECT_TRUE(WaitForChainToEnd(60s));
  EXPECT_EQ(Installed("a.pak"), Pattern(300000, 1));
  EXPECT_EQ(Installed("release.dat"), release);
  EXPECT_FALSE(Has("temp.dat"));
  ASSERT_EQ(Launches().size(), 1u);
  EXPECT_EQ(Launches()[0].args, "exec_runsp");
}

// The publisher's Setup.exe, run silently, puts the three files into the player's new folder; the
// first Start installs the game; the uninstaller removes all of it and leaves the player's save.
TEST_P(WineChain, TheSetupInstallsTheLauncherAndItsUninstallerKeepsOnlyThePlayersFiles) {
  if (std::system("command -v makensis >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs makensis (Debian's nsis)";
  const std::string updater = ReadFile(winBin / "Updater.exe");
  const std::string start = ReadFile(winBin / "Start.exe");
  Publish("base", "Updater.exe", updater);
  Publish("base", "Settings.dat", settings);
  Publish("base", "Start.exe", start);
  Publish("base", "Game.exe", testGame);
  Publish("data", "maps/b.map", Pattern(10241, 2));
  const fs::path setup = scratch / "Setup.exe";
  const ProgramRun made = RunProgramToEnd({(ProgramFolder() / "update-server").string(), "bundle", "--root",
                                           root.path().string(), "--game", "Alpha", "--platform", platform, "--out",
                                           setup.string()},
                                          scratch.path());
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // The Win64 installer is a 64-bit program, so it runs where 32-bit programs cannot.
  const std::string image = ReadFile(setup);
  ASSERT_GT(image.size(), 0x40u);
  const auto byte = [&image](std::size_t at) { return at < image.size() ? static_cast<unsigned char>(image[at]) : 0u; };
  const std::size_t header = byte(0x3c) | byte(0x3d) << 8 | byte(0x3e) << 16;
  EXPECT_EQ(byte(header + 4) | byte(header + 5) << 8, platform == "Win64" ? 0x8664u : 0x14cu);

  // Never into a folder that holds anything (here the one holding Setup.exe).
  std::string occupied = "Z:" + scratch.path().string();
  std::replace(occupied.begin(), occupied.end(), '/', '\\');
  std::vector<std::string> argv = WineCommand();
  argv.insert(argv.end(), {setup.string(), "/S", "/D=" + occupied});
  Child refused(argv, {{kTagVariable, tag}}, scratch.path(), scratch / "refused.out");
  EXPECT_EQ(refused.Wait(120s), 2);
  EXPECT_FALSE(fs::exists(scratch / "Start.exe"));

  // Into the test's empty folder; /D= comes last and unquoted, as NSIS wants it.
  argv = WineCommand();
  argv.insert(argv.end(), {setup.string(), "/S", "/D=" + WindowsPathOfGame()});
  Child installer(argv, {{kTagVariable, tag}}, scratch.path(), scratch / "setup.out");
  ASSERT_EQ(installer.Wait(120s), 0) << ReadFile(scratch / "setup.out");
  EXPECT_EQ(Installed("Start.exe"), start);
  EXPECT_EQ(Installed("Updater.exe"), updater);
  EXPECT_EQ(Installed("Settings.dat"), settings);

  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  auto run = Launch("Start.exe", {}, server.address());
  const auto notice = FindMessageBox(60s, run.get());
  ASSERT_TRUE(notice) << "the first-install notice did not appear";
  ASSERT_TRUE(AnswerMessageBox(*notice));
  ASSERT_EQ(run->Wait(120s), 0);
  ASSERT_TRUE(WaitForChainFile(game / "game-started.txt", 60s));
  EXPECT_TRUE(WaitForChainToEnd(60s));
  EXPECT_EQ(Installed("Game.exe"), testGame);
  EXPECT_EQ(Installed("maps/b.map"), Pattern(10241, 2));

  fs::create_directories(game / "saves");
  WriteFile(game / "saves" / "slot1.sav", "the player's progress");
  // _?= runs the uninstaller in place, so the run ends with it (it then cannot remove itself).
  argv = WineCommand();
  argv.insert(argv.end(), {(game / "Uninstall.exe").string(), "/S", "_?=" + WindowsPathOfGame()});
  Child uninstaller(argv, {{kTagVariable, tag}}, scratch.path(), scratch / "uninstall.out");
  ASSERT_EQ(uninstaller.Wait(120s), 0) << ReadFile(scratch / "uninstall.out");
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(game.path()))
    left.push_back(fs::relative(entry.path(), game.path()).generic_string());
  std::sort(left.begin(), left.end());
  // The test game's record of its starts stands for another file the player's game wrote.
  EXPECT_EQ(left, (std::vector<std::string>{"Uninstall.exe", "game-started.txt", "saves", "saves/slot1.sav"}));
}

INSTANTIATE_TEST_SUITE_P(Builds, WineChain,
                         testing::Values(WinBuild{"win32", "KESTRUNE_WIN_BUILD", "WinXP"},
                                         WinBuild{"win64", "KESTRUNE_WIN64_BUILD", "Win64"}),
                         [](const testing::TestParamInfo<WinBuild>& info) { return info.param.name; });

}  // namespace
