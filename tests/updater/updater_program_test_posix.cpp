// The Updater program as a player meets it: the real binary in a game folder, its messages on
// standard error (text front end), the programs it starts (the test game), and its exit code.
// Runs that need the update server to misbehave (a stalled download) use the scripted peer.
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
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "data/md5.h"
#include "tests/support/digest_fixtures.h"
#include "tests/support/host_process.h"
#include "tests/support/slow_phases.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Capture;
using testsupport::Child;
using testsupport::TempFolder;

namespace {

constexpr const char* kM1 = "Auto Update: Please run Start to start the game.\n";
constexpr const char* kM2 = "Auto Update: Game files are corrupted, please reinstall the game.\n";
constexpr const char* kM4 =
    "Auto Update: No Internet connection detected. You will only be able to play in Single Player "
    "Mode. To play online and check for free game updates, close the game, connect to the Internet, "
    "and then launch the game again.\n";
constexpr const char* kM5 = "Auto Update: No Internet connection detected. Unable to download and install game.\n";
// A name that never resolves: to the Updater, the network is down.
constexpr const char* kNoNetwork = "updates.kestrune-test.invalid:8080";


std::string Md5Of(const fs::path& path) {
  return GetFileMd5(path.string()).value_or("");
}

class Peer;

class UpdaterProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(testsupport::ProgramFolder() / "Updater", game / "Updater");
    // The GTK front end ships beside the program, as in a player's game folder.
    fs::copy_file(testsupport::ProgramFolder() / "libkestrune-gtk.so", game / "libkestrune-gtk.so");
  }

  void InstallGame(bool withExecutable) {
    testsupport::WriteFile(game / "Settings.dat", "game=Alpha\ngame_exe=alpha.bin\n");
    if (withExecutable) fs::copy_file(testsupport::TestProgramFolder() / "TestGame", game / "alpha.bin");
  }

  // Runs Updater with the terminal front end and returns its exit code; its output lands in `output`.
  std::optional<int> RunUpdater(const std::vector<std::string>& args,
                                std::map<std::string, std::string> env = {},
                                const std::string& program = "Updater") {
    std::vector<std::string> argv = {(game / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("KESTRUNE_UPDATER_UI", "text");
    env.emplace("KESTRUNE_UPDATE_SERVER", kNoNetwork);
    Child updater(argv, env, scratch.path(), scratch / "out.txt");
    const auto code = updater.Wait();
    output = testsupport::ReadFile(scratch / "out.txt");
    return code;
  }

  std::vector<std::string> Launches(const fs::path& folder) {
    std::vector<std::string> args;
    for (const auto& launch : testsupport::ReadGameLaunches(folder / "game-started.txt"))
      args.push_back(launch.args);
    return args;
  }

  std::unique_ptr<Peer> StartStalledDownload();

  TempFolder game;
  TempFolder scratch;  // started elsewhere: Updater must make its own folder current
  std::string output;
};

TEST_F(UpdaterProgramTest, WithoutAModeWordItPointsToTheStarter) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"EXEC_UPDATE"}, {"exec-update", "Exec_Replace"}}) {
    EXPECT_EQ(RunUpdater(args), 0);
    EXPECT_EQ(output, kM1);
  }
}

TEST_F(UpdaterProgramTest, HelpAndVersionAnswerWithoutRunningAnything) {
  InstallGame(true);
  fs::copy_file(testsupport::ProgramFolder() / "Start", game / "Start");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string starts;  // what standard output starts with
  };
  const std::vector<Case> cases = {
      {"Updater", {"--help"}, "Usage: Updater exec_update | exec_replace\n"},
      {"Updater", {"--version"}, "Updater 1.0.0.1\n"},
      {"Start", {"--help"}, "Usage: Start\n"},
      {"Start", {"--version"}, "Start 1.0.0.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args[0]);
    // Any run would show its status line or a message; both go to the same capture.
    const std::string out = Capture("KESTRUNE_UPDATER_UI=text KESTRUNE_UPDATE_SERVER=" + std::string(kNoNetwork) + " '" +
                                    (game / c.program).string() + "' " + c.args[0] + " 2>&1 </dev/null; echo \"exit=$?\"");
    EXPECT_TRUE(out.starts_with(c.starts)) << out;
    EXPECT_TRUE(out.ends_with("exit=0\n")) << out;
    EXPECT_EQ(out.find("Auto Update"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(game / "game-started.txt"));
  // A mode word still wins: this is a run (no server: single-player mode).
  EXPECT_EQ(RunUpdater({"--help", "exec_update"}), 5);
}

TEST_F(UpdaterProgramTest, ReplaceModePutsTheStagedCopyInPlaceAndStartsIt) {
  InstallGame(false);
  // Nothing staged: the replacement fails, the player is told, the exit code stays 0.
  EXPECT_EQ(RunUpdater({"exec_replace"}), 0);
  EXPECT_EQ(output, kM2);

  // The staged copy, run as Updater2, replaces Updater and Settings.dat and starts the new
  // Updater, whose run (no server here) starts the installed game in single-player mode.
  fs::copy_file(game / "Updater", game / "Updater2");
  fs::copy_file(testsupport::TestProgramFolder() / "TestGame", game / "alpha.bin");
  testsupport::WriteFile(game / "Settings2.dat", "game=Beta\ngame_exe=alpha.bin\n");
  EXPECT_EQ(RunUpdater({"exec_replace"}, {}, "Updater2"), 0);
  ASSERT_TRUE(testsupport::WaitForGameLaunch(game / "game-started.txt"));
  EXPECT_EQ(Launches(game.path()), std::vector<std::string>{"exec_runsp"});
  EXPECT_EQ(testsupport::ReadFile(game / "Settings.dat"), "game=Beta\ngame_exe=alpha.bin\n");
}

TEST_F(UpdaterProgramTest, WithoutTheServerTheInstalledGameStartsInSinglePlayerMode) {
  InstallGame(true);
  // "exec_update" inside a longer word and beside "exec_replace" still selects update mode.
  EXPECT_EQ(RunUpdater({"xexec_updatex", "exec_replace"}), 5);
  EXPECT_NE(output.find(kM4), std::string::npos) << output;
  ASSERT_TRUE(testsupport::WaitForGameLaunch(game / "game-started.txt"));
  EXPECT_EQ(Launches(game.path()), std::vector<std::string>{"exec_runsp"});
}

TEST_F(UpdaterProgramTest, WithoutTheServerAMissingGameCannotBeInstalled) {
  InstallGame(false);
  EXPECT_EQ(RunUpdater({"exec_update"}), 5);
  EXPECT_NE(output.find(kM5), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(game / "game-started.txt"));
}

// The scripted update server, serving one game whose listing the test writes.
class Peer {
 public:
  // stallAfter: bytes of a file sent before it stalls (-1: never); rate: bytes a second (0: at once);
  // extra: more arguments of the peer.
  Peer(const fs::path& folder, const std::string& listing, int stallAfter, int rate = 0,
       const std::vector<std::string>& extra = {}) {
    testsupport::WriteFile(folder / "listing.txt", listing);
    std::vector<std::string> argv = {
        "/usr/bin/env", "python3",
        (testsupport::SourceFolder() / "tests/engine/game_peer.py").string(),
        "--listing", (folder / "listing.txt").string(), "--files", (folder / "files").string(),
        "--log", (folder / "requests.log").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (stallAfter >= 0) {
      argv.push_back("--stall-after");
      argv.push_back(std::to_string(stallAfter));
    }
    if (rate > 0) {
      argv.push_back("--rate");
      argv.push_back(std::to_string(rate));
    }
    m_child.emplace(argv, std::map<std::string, std::string>{}, folder, folder / "peer.txt");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = fs::exists(folder / "peer.txt") ? testsupport::ReadFile(folder / "peer.txt") : "";
      const auto at = text.find("listening on http://");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        address = text.substr(at + 20, text.find('\n', at) - at - 20);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string address;

 private:
  std::optional<Child> m_child;
};

// What the update server's own address gives decides between a server that is down and a
// network that is: the player reads the cause they can act on, and the run log names the status.
TEST_F(UpdaterProgramTest, TheMessageNamesTheCauseTheServersAddressGave) {
  InstallGame(true);
  const std::string notAnswering =
      "Please try again later; if this goes on, tell the game's publisher.\n"
      "You will only be able to play in Single Player Mode. To play online and check for free game updates, close "
      "the game and launch it again later.\n";
  struct Case {
    const char* name;
    std::vector<std::string> peer;  // the scripted server's arguments; none: `address` as it is
    std::string address;
    int code;
    std::string message;
    const char* logged;  // in the run log, when not empty
    bool startsSinglePlayer;
  };
  const std::vector<Case> cases = {
      {"a name that does not resolve", {}, kNoNetwork, 5, kM4, "", true},
      {"a closed port", {}, "127.0.0.1:1", 5,
       "Auto Update: The game's update server is not answering, although it can be reached. " + notAnswering, "", true},
      {"a reset connection", {"--reset"}, "", 5,
       "Auto Update: The game's update server is not answering, although it can be reached. " + notAnswering, "", true},
      {"a 503 reply", {"--listing-status", "503"}, "", 5,
       "Auto Update: The game's update server is not answering (HTTP 503), although it can be reached. " + notAnswering,
       "listing request: Failed (HTTP 503)", true},
      {"a game the server does not publish", {"--listing-status", "404"}, "", 0,
       "Auto Update: The update server does not publish this game (HTTP 404), and the game was not changed. Please "
       "check that the game was installed from its publisher's own download; if it was, tell the publisher.\n",
       "listing request: Failed (HTTP 404)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(game / "game-started.txt");
    fs::remove(scratch / "run.log");
    std::optional<Peer> peer;
    std::string address = c.address;
    if (!c.peer.empty()) {
      const fs::path folder = scratch / ("peer " + std::to_string(&c - cases.data()));
      fs::create_directories(folder);
      peer.emplace(folder, "", -1, 0, c.peer);
      ASSERT_FALSE(peer->address.empty());
      address = peer->address;
    }
    EXPECT_EQ(RunUpdater({"exec_update"}, {{"KESTRUNE_UPDATE_SERVER", address}, {"KESTRUNE_LOG", (scratch / "run.log").string()}}),
              c.code);
    EXPECT_TRUE(output.ends_with(c.message)) << output;
    if (*c.logged) {
      EXPECT_NE(testsupport::ReadFile(scratch / "run.log").find(c.logged), std::string::npos);
    }
    if (c.startsSinglePlayer) {
      ASSERT_TRUE(testsupport::WaitForGameLaunch(game / "game-started.txt"));
      EXPECT_EQ(Launches(game.path()), std::vector<std::string>{"exec_runsp"});
    } else {
      EXPECT_FALSE(fs::exists(game / "game-started.txt"));
    }
  }
}

// A server whose big.bin is not the one its listing names (read twice: the run reads it once more
// after such a file). With big.bin missing from the folder the game is not started, not even in
// single-player mode, and the player is told why; with an older big.bin in place, it starts in
// single-player mode as before.
TEST_F(UpdaterProgramTest, AGameWithListedFilesMissingIsNeverStarted) {
  InstallGame(true);
  fs::create_directories(scratch / "files");
  testsupport::WriteFile(scratch / "files" / "big.bin", "not the listed big.bin");
  const std::string listing = "dir:base,3\nUpdater," + Md5Of(game / "Updater") + "\nalpha.bin," +
                              Md5Of(game / "alpha.bin") + "\nbig.bin," + testsupport::Md5Of(std::string("the listed big.bin")) + "\n";
  const Peer peer(scratch.path(), listing, -1);
  ASSERT_FALSE(peer.address.empty());
  for (const bool outdated : {false, true}) {
    SCOPED_TRACE(outdated ? "outdated" : "missing");
    if (outdated) testsupport::WriteFile(game / "big.bin", "an older big.bin");
    fs::remove(game / "game-started.txt");
    EXPECT_EQ(RunUpdater({"exec_update"}, {{"KESTRUNE_UPDATE_SERVER", peer.address}}), 5);
    const std::string cause =
        "The update server sent the game file \"big.bin\" with other content than its listing gives, and it was "
        "not installed. Please try again later; if this goes on, tell the game's publisher.\n";
    if (outdated) {
      EXPECT_TRUE(output.ends_with("Auto Update: " + cause +
                                   "You will only be able to play in Single Player Mode. To play online and check for "
                                   "free game updates, close the game and launch it again later.\n"))
          << output;
      ASSERT_TRUE(testsupport::WaitForGameLaunch(game / "game-started.txt"));
      EXPECT_EQ(Launches(game.path()), std::vector<std::string>{"exec_runsp"});
    } else {
      EXPECT_TRUE(output.ends_with("Auto Update: A game file could not be downloaded (\"big.bin\"), and the game cannot "
                                   "start without it.\n" + cause))
          << output;
      EXPECT_FALSE(fs::exists(game / "game-started.txt"));
    }
  }
}

// The installed game is current but a third file, big.bin (1 MiB), is missing; its download
// stalls after 20000 bytes.
std::unique_ptr<Peer> UpdaterProgramTest::StartStalledDownload() {
  fs::create_directories(scratch / "files");
  testsupport::WriteFile(scratch / "files" / "big.bin", std::string(1 << 20, 'x'));
  const std::string listing = "dir:base,3\nUpdater," + Md5Of(game / "Updater") + "\nalpha.bin," +
                              Md5Of(game / "alpha.bin") + "\nbig.bin," + Md5Of(scratch / "files" / "big.bin") + "\n";
  return std::make_unique<Peer>(scratch.path(), listing, 20000);
}

TEST_F(UpdaterProgramTest, UpToDateGameStartsWithOnlinePlay) {
  InstallGame(true);
  fs::create_directories(scratch / "files");
  const std::string listing = "dir:base,2\nUpdater," + Md5Of(game / "Updater") + "\nalpha.bin," +
                              Md5Of(game / "alpha.bin") + "\n";
  Peer peer(scratch.path(), listing, -1);
  ASSERT_FALSE(peer.address.empty());
  EXPECT_EQ(RunUpdater({"exec_update"}, {{"KESTRUNE_UPDATE_SERVER", peer.address}}), 1);
  ASSERT_TRUE(testsupport::WaitForGameLaunch(game / "game-started.txt"));
  EXPECT_EQ(Launches(game.path()), std::vector<std::string>{"exec_runfull"});
}

TEST_F(UpdaterProgramTest, InterruptDuringADownloadAbortsTheRunWithoutKillingTheProcess) {
  InstallGame(true);
  const auto peer = StartStalledDownload();
  ASSERT_FALSE(peer->address.empty());

  // Ctrl-C, and a termination or hang-up from the system, stop the run as Abort does.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Child updater({(game / "Updater").string(), "exec_update"},
                  {{"KESTRUNE_UPDATER_UI", "text"}, {"KESTRUNE_UPDATE_SERVER", peer->address}},
                  scratch.path(), scratch / "out.txt");
    // Wait until the stalled download is on the status line, then send the signal.
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
      text = fs::exists(scratch / "out.txt") ? testsupport::ReadFile(scratch / "out.txt") : "";
      if (text.find("Downloading big.bin...  [....................] 1%  20 KB of 1.0 MB") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(text.find("Downloading big.bin...  [....................] 1%  20 KB of 1.0 MB"), std::string::npos) << text;
    kill(updater.pid(), signal);
    EXPECT_EQ(updater.Wait(20s), 2);
    text = testsupport::ReadFile(scratch / "out.txt");
    EXPECT_EQ(text.find("Auto Update:"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nUpdate: aborted\n")) << text;
    EXPECT_FALSE(fs::exists(game / "game-started.txt"));
    EXPECT_FALSE(fs::exists(game / "big.bin"));
    // What came of big.bin stays for the next run, with the record that lets it ask for the rest.
    EXPECT_TRUE(fs::exists(game / "temp.dat"));
    EXPECT_NE(testsupport::ReadFile(game / "temp.dat.part").find("\nname=big.bin\n"), std::string::npos);
    for (const char* name : {"temp.dat", "temp.dat.part"}) fs::remove(game / name);
  }
}

// The names, sizes and modification times of a folder's entries, to tell that nothing was touched.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> FolderState(const fs::path& folder) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> state;
  for (const auto& entry : fs::directory_iterator(folder))
    state[entry.path().filename().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
  return state;
}

// A second Start (or Updater) while one is updating the game: told at once, code 4, and nothing
// of the folder is touched; the run under way goes on.
TEST_F(UpdaterProgramTest, ASecondUpdaterWhileOneIsUpdatingSaysSoAtOnceAndTouchesNothing) {
  InstallGame(true);
  fs::copy_file(testsupport::ProgramFolder() / "Start", game / "Start");
  const auto peer = StartStalledDownload();
  ASSERT_FALSE(peer->address.empty());
  const std::map<std::string, std::string> env = {{"KESTRUNE_UPDATER_UI", "text"},
                                                  {"KESTRUNE_UPDATE_SERVER", peer->address}};
  Child first({(game / "Updater").string(), "exec_update"}, env, scratch.path(), scratch / "first.txt");
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(game / "temp.dat") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(game / "temp.dat")) << "the first run's download did not begin";
  std::this_thread::sleep_for(300ms);  // into the stalled read

  const auto before = FolderState(game.path());
  for (const auto& [program, code] : {std::pair{"Start", 0}, std::pair{"Updater", 4}}) {
    SCOPED_TRACE(program);
    std::vector<std::string> argv = {(game / program).string()};
    if (std::string(program) == "Updater") argv.push_back("exec_update");
    Child second(argv, env, scratch.path(), scratch / "second.txt");
    // At once: long before the wait for a hand-over would give up.
    EXPECT_EQ(second.Wait(10s), code);
    EXPECT_EQ(testsupport::ReadFile(scratch / "second.txt"),
              "Auto Update: An update of this game is already running. Please wait for it to finish.\n");
  }
  EXPECT_EQ(FolderState(game.path()), before);
  EXPECT_FALSE(first.HasEnded()) << "the first run was disturbed";
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.Wait(20s), 2);
  for (const char* name : {"temp.dat", "temp.dat.part"}) fs::remove(game / name);
}

// After a self-update the Updater that handed the folder over still holds its lock while it ends;
// the staged Updater beside it tells the next one to wait for that instead of giving up.
TEST_F(UpdaterProgramTest, TheUpdaterAfterAHandOverWaitsForTheOneStillEnding) {
  InstallGame(true);
  fs::copy_file(game / "Updater", game / "Updater2");
  FolderLock ending;
  ASSERT_EQ(ending.Acquire((game / "Updater.lock").wstring(), 0ms), FolderLock::Outcome::Held);
  Child updater({(game / "Updater").string(), "exec_update"},
                {{"KESTRUNE_UPDATER_UI", "text"}, {"KESTRUNE_UPDATE_SERVER", kNoNetwork}}, scratch.path(),
                scratch / "out.txt");
  std::this_thread::sleep_for(500ms);  // it meets the lock held
  EXPECT_FALSE(updater.HasEnded()) << testsupport::ReadFile(scratch / "out.txt");
  ending.Release();
  // Its own run then goes on: no server here, so the installed game starts in single-player mode.
  EXPECT_EQ(updater.Wait(60s), 5);
  EXPECT_NE(testsupport::ReadFile(scratch / "out.txt").find(kM4), std::string::npos);
  EXPECT_FALSE(fs::exists(game / "Updater2"));
}

// A terminal of a given size, as tmux keeps it; its own server, so nothing of the user's is touched.
class Tmux {
 public:
  Tmux(int columns, const std::string& command)
      : m_socket("kestrune-test-" + std::to_string(getpid()) + "-" + std::to_string(++s_count)) {
    Run("new-session -d -x " + std::to_string(columns) + " -y 12 " + Quote(command));
  }
  ~Tmux() { Run("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  void Resize(int columns) { Run("resize-window -x " + std::to_string(columns)); }
  // What the player types: `text` as it is, or a key by its tmux name (Enter, C-c).
  void Type(const std::string& text) { Run("send-keys -l " + Quote(text)); }
  void Press(const std::string& key) { Run("send-keys " + key); }
  // Waits until a row starts with `start`; the screen's rows as they were last seen.
  std::vector<std::string> WaitForRow(const std::string& start, std::chrono::seconds timeout = 30s) {
    std::vector<std::string> rows;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      rows = Rows();
      if (std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.starts_with(start); })) break;
      std::this_thread::sleep_for(50ms);
    }
    return rows;
  }
  // The rows of the screen that hold text, as the terminal shows them (a wrapped line is two).
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    FILE* pipe = popen(("tmux -L " + m_socket + " capture-pane -p 2>/dev/null").c_str(), "r");
    if (!pipe) return rows;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
      std::string row(line);
      while (!row.empty() && (row.back() == '\n' || row.back() == ' ')) row.pop_back();
      if (!row.empty()) rows.push_back(row);
    }
    pclose(pipe);
    return rows;
  }

 private:
  static std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  void Run(const std::string& arguments) {
    (void)std::system(("tmux -L " + m_socket + " -f /dev/null " + arguments + " >/dev/null 2>&1").c_str());
  }
  static inline int s_count = 0;  // each terminal its own tmux server: one may still be ending
  std::string m_socket;
};

// The index of the first row that starts with `start`; rows.size() when none does.
std::size_t RowStarting(const std::vector<std::string>& rows, const std::string& start) {
  return static_cast<std::size_t>(
      std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.starts_with(start); }) - rows.begin());
}

// Processes that run `program` (their executable is that file).
std::vector<pid_t> ProcessesRunning(const fs::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) == program) found.push_back(std::stoi(name));
  }
  return found;
}

// Ctrl-C typed at an interactive shell's terminal, where the shell gives Start (and its Updater) the
// terminal as a job of their own: at the first-run message, during a download, at a message after
// the run. The Updater ends with code 2 and starts nothing; Start waits for it and ends with 0; the
// shell's prompt comes back only then, on a line of its own, and the terminal echoes and reads
// lines again.
TEST_F(UpdaterProgramTest, CtrlCAtTheTerminalEndsTheUpdaterAndThenStart) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs tmux";
  fs::copy_file(testsupport::ProgramFolder() / "Start", game / "Start");
  const auto stalled = [&] {
    InstallGame(true);
    return StartStalledDownload();
  }();
  ASSERT_FALSE(stalled->address.empty());
  struct Case {
    const char* name;
    bool gameInstalled;      // otherwise the first-run message comes before the run
    bool stalledDownload;    // the scripted server with a stalled download; otherwise none
    const char* program;
    std::string interruptAt;  // the row that starts the moment of Ctrl-C
    std::string exit;
    const char* lastWords;   // what the Updater said last, before the prompt came back
  };
  const std::vector<Case> cases = {
      {"first-run message, Start", false, false, "Start", "Press Enter", "EXIT=0", "Press Enter to continue.^C"},
      {"first-run message, Updater", false, false, "Updater exec_update", "Press Enter", "EXIT=2", "Press Enter to continue.^C"},
      {"download, Start", true, true, "Start", "Downloading big.bin", "EXIT=0", "Update: aborted"},
      {"download, Updater", true, true, "Updater exec_update", "Downloading big.bin", "EXIT=2", "Update: aborted"},
      {"single-player message, Updater", true, false, "Updater exec_update", "Press Enter", "EXIT=2", "Press Enter to continue.^C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.gameInstalled) fs::remove(game / "alpha.bin");
    if (c.gameInstalled && !fs::exists(game / "alpha.bin")) fs::copy_file(testsupport::TestProgramFolder() / "TestGame", game / "alpha.bin");
    Tmux terminal(200, "env -i PATH=/usr/bin:/bin TERM=screen bash --norc --noprofile");
    terminal.Type("PS1='$ '; cd '" + game.path().string() + "' && KESTRUNE_UPDATER_UI=text KESTRUNE_UPDATE_SERVER=" +
                  (c.stalledDownload ? stalled->address : std::string(kNoNetwork)) + " ./" + c.program + "; echo EXIT=$?");
    terminal.Press("Enter");
    std::vector<std::string> rows = terminal.WaitForRow(c.interruptAt);
    ASSERT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.starts_with(c.interruptAt); }))
        << testing::PrintToString(rows);
    if (c.stalledDownload) std::this_thread::sleep_for(300ms);  // into the stalled read
    terminal.Press("C-c");
    rows = terminal.WaitForRow("EXIT=");
    std::size_t exit = RowStarting(rows, "EXIT=");
    ASSERT_TRUE(exit > 0 && exit < rows.size()) << testing::PrintToString(rows);
    EXPECT_EQ(rows[exit], c.exit) << testing::PrintToString(rows);
    EXPECT_EQ(rows[exit - 1], c.lastWords) << testing::PrintToString(rows);
    // Nothing of ours runs on behind the shell's back, and nothing was started.
    EXPECT_EQ(ProcessesRunning(game / "Updater"), std::vector<pid_t>{});
    EXPECT_FALSE(fs::exists(game / "game-started.txt"));
    // The terminal echoes what is typed and hands over whole lines: its mode is the shell's again.
    terminal.Type("echo typed-$((6*7))");
    terminal.Press("Enter");
    rows = terminal.WaitForRow("typed-42");
    const std::size_t typed = RowStarting(rows, "typed-42");
    ASSERT_TRUE(typed > exit && typed < rows.size()) << testing::PrintToString(rows);
    EXPECT_EQ(rows[typed - 1], "$ echo typed-$((6*7))") << testing::PrintToString(rows);
    for (const char* name : {"temp.dat", "temp.dat.part"}) fs::remove(game / name);
  }
}

TEST_F(UpdaterProgramTest, TerminalKeepsOneStatusLineAtAnyWidthAndEndsWithTheOutcome) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs tmux";
  InstallGame(true);
  // A long UTF-8 name over a throttled link: about three seconds of download.
  const std::string name = "m\xc3\xbasica - canci\xc3\xb3n del mar (versi\xc3\xb3n extendida y remasterizada).ogg";
  fs::create_directories(scratch / "files");
  testsupport::WriteFile(scratch / "files" / name, std::string(1'500'000, 'x'));
  const std::string listing = "dir:base,3\nUpdater," + Md5Of(game / "Updater") + "\nalpha.bin," +
                              Md5Of(game / "alpha.bin") + "\n" + name + "," + Md5Of(scratch / "files" / name) + "\n";
  const Peer peer(scratch.path(), listing, -1, 500'000);
  ASSERT_FALSE(peer.address.empty());

  for (const auto& [width, resized] : {std::pair{40, 120}, std::pair{120, 20}}) {
    SCOPED_TRACE(width);
    fs::remove(game / name);
    Tmux terminal(width, "cd '" + game.path().string() + "' && KESTRUNE_UPDATER_UI=text KESTRUNE_UPDATE_SERVER=" +
                             peer.address + " ./Updater exec_update; echo EXIT=$?; sleep 60");
    int downloading = 0;
    std::vector<std::string> rows;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      rows = terminal.Rows();
      if (!rows.empty() && rows.back().starts_with("EXIT=")) break;
      const bool ended = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.starts_with("Update:"); });
      if (!ended) {
        ASSERT_LE(rows.size(), 1u) << testing::PrintToString(rows);
        if (!rows.empty() && rows[0].find("m\xc3\xbas") != std::string::npos) ++downloading;
        // Halfway through, the player makes the pane wider or narrower.
        if (downloading == 5) terminal.Resize(resized);
      }
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(downloading, 10) << "the download was seen on too few samples";
    // One status row; the outcome after it is a plain line, which a narrow terminal wraps.
    ASSERT_GE(rows.size(), 3u) << testing::PrintToString(rows);
    EXPECT_TRUE(rows[0].starts_with("Finished")) << testing::PrintToString(rows);
    std::string outcome;
    for (std::size_t row = 1; row + 1 < rows.size(); ++row) outcome += rows[row];
    std::erase(outcome, ' ');
    EXPECT_EQ(outcome, "Update:installed1file,1.4MB") << testing::PrintToString(rows);
    EXPECT_EQ(rows.back(), "EXIT=1");
    EXPECT_EQ(testsupport::ReadFile(game / name).size(), 1'500'000u);
  }
}

// The terminal's last frame says what the run did: what a real install from the real update-server
// placed, that a second run found nothing to do, and that an aborted run stopped where the player
// pressed Escape (the figures of that moment, not the 100% of a run wound down).
TEST_F(UpdaterProgramTest, TheTerminalsLastFrameSaysWhatTheRunDid) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs tmux";
  InstallGame(true);
  TempFolder root;
  const auto publish = [&](const std::string& name, const std::string& bytes) {
    const fs::path path = root / "Alpha" / "Linux" / name;
    fs::create_directories(path.parent_path());
    testsupport::WriteFile(path, bytes);
  };
  publish("base/Updater", testsupport::ReadFile(game / "Updater"));
  publish("base/Settings.dat", testsupport::ReadFile(game / "Settings.dat"));
  publish("base/alpha.bin", testsupport::ReadFile(game / "alpha.bin"));
  publish("data/a.pak", testsupport::Pattern(300000, 1));
  publish("data/maps/b.map", testsupport::Pattern(10241, 2));
  testsupport::UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  const auto run = [&](const std::string& address) {
    return "cd '" + game.path().string() + "' && KESTRUNE_UPDATER_UI=text KESTRUNE_UPDATE_SERVER=" + address +
           " ./Updater exec_update; echo EXIT=$?; sleep 60";
  };
  struct Case {
    const char* title;
    const char* lastFrame;
    const char* outcome;
  };
  for (const Case& c : {Case{"install", "Finished  [####################] 100%  303 KB of 303 KB",
                             "Update: installed 2 files, 303 KB"},
                        Case{"nothing to do", "Finished", "Update: up to date"}}) {
    SCOPED_TRACE(c.title);
    fs::remove(game / "game-started.txt");
    Tmux terminal(100, run(server.address()));
    const std::vector<std::string> rows = terminal.WaitForRow("EXIT=");
    ASSERT_EQ(rows.size(), 3u) << testing::PrintToString(rows);
    EXPECT_EQ(rows[0], c.lastFrame);
    EXPECT_EQ(rows[1], c.outcome);
    EXPECT_EQ(rows[2], "EXIT=1");
  }
  EXPECT_EQ(testsupport::ReadFile(game / "maps/b.map"), testsupport::Pattern(10241, 2));

  // A download that stalls (the scripted server: the real one never does) and Escape.
  const auto stalled = StartStalledDownload();
  ASSERT_FALSE(stalled->address.empty());
  Tmux terminal(100, run(stalled->address));
  std::vector<std::string> rows = terminal.WaitForRow("Downloading big.bin");
  ASSERT_EQ(RowStarting(rows, "Downloading big.bin"), 0u) << testing::PrintToString(rows);
  std::this_thread::sleep_for(300ms);  // into the stalled read
  terminal.Press("Escape");
  rows = terminal.WaitForRow("EXIT=");
  ASSERT_EQ(rows.size(), 3u) << testing::PrintToString(rows);
  EXPECT_EQ(rows[0], "Aborted  [....................] 1%  20 KB of 1.0 MB");
  EXPECT_EQ(rows[1], "Update: aborted");
  EXPECT_EQ(rows[2], "EXIT=2");
}

// Without a terminal (a launcher's log, a pipe) the status comes as plain lines, few of them.
TEST_F(UpdaterProgramTest, WithoutATerminalPlainLinesComeAtMostEveryTwoSeconds) {
  InstallGame(true);
  fs::create_directories(scratch / "files");
  testsupport::WriteFile(scratch / "files" / "big.bin", std::string(1'500'000, 'x'));  // about 3 s
  const std::string listing = "dir:base,3\nUpdater," + Md5Of(game / "Updater") + "\nalpha.bin," +
                              Md5Of(game / "alpha.bin") + "\nbig.bin," + Md5Of(scratch / "files" / "big.bin") + "\n";
  const Peer peer(scratch.path(), listing, -1, 500'000);
  ASSERT_FALSE(peer.address.empty());
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(RunUpdater({"exec_update"}, {{"KESTRUNE_UPDATE_SERVER", peer.address}}), 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  std::vector<std::string> lines;
  std::istringstream text(output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << output;
  // One line at most every 2 s, and the final state once more.
  EXPECT_LE(lines.size() - 1, static_cast<std::size_t>(seconds / 2) + 2) << output;
  EXPECT_NE(output.find("Downloading big.bin..."), std::string::npos) << output;
  EXPECT_EQ(lines.back(), "Update: installed 1 file, 1.4 MB");
  for (const std::string& line : lines) EXPECT_EQ(line.find('\r'), std::string::npos) << "no terminal control in a log";
}

// What a player sends to support after a failed run.
TEST_F(UpdaterProgramTest, RunLogTellsEachStepAndTheCauseWithNothingPrivate) {
  InstallGame(true);
  testsupport::WriteFile(game / "old.bin", "old");
  fs::create_directories(scratch / "files");
  testsupport::WriteFile(scratch / "files" / "new.bin", "new");
  testsupport::WriteFile(scratch / "files" / "old.bin", "fresh");
  testsupport::WriteFile(scratch / "files" / "zzz.bin", "never served");  // listed, but the server has lost it
  const std::string listing = "dir:base,5\nUpdater," + Md5Of(game / "Updater") + "\nalpha.bin," +
                              Md5Of(game / "alpha.bin") + "\nnew.bin," + Md5Of(scratch / "files" / "new.bin") +
                              "\nold.bin," + Md5Of(scratch / "files" / "old.bin") + "\nzzz.bin," +
                              Md5Of(scratch / "files" / "zzz.bin") + "\n";
  fs::remove(scratch / "files" / "zzz.bin");
  const Peer peer(scratch.path(), listing, -1);
  ASSERT_FALSE(peer.address.empty());

  const fs::path log = scratch / "support.log";
  // A file the server has lost (404): the listing and the server disagree, as the log says. One
  // file at a time, so that the steps come in one order.
  EXPECT_EQ(RunUpdater({"exec_update"}, {{"KESTRUNE_UPDATE_SERVER", peer.address}, {"KESTRUNE_LOG", log.string()},
                                         {"KESTRUNE_PARALLEL_DOWNLOADS", "1"}}),
            0);
  const std::string text = testsupport::ReadFile(log);
  const std::vector<std::string> steps = {
      "update server http://" + peer.address + "\n",
      "game Alpha, platform Linux\n",
      "listing request: Success, " + std::to_string(listing.size()) + " bytes, ",
      "outdated: new.bin (missing)\n",
      "outdated: old.bin (digest differs)\n",
      "outdated: zzz.bin (missing)\n",
      "listing: 1 folders, 3 files outdated\n",
      "filename=new.bin: completed, 3 of 3 bytes, ",
      "filename=old.bin: completed, 5 of 5 bytes, ",
      "filename=zzz.bin: not on the server, 0 of 0 bytes, ",
      "still outdated after its download: zzz.bin\n",
      "failed: not every outdated file could be brought up to date\n",
      "outcome: failed (code 0)\n",
  };
  std::size_t at = 0;
  for (const std::string& step : steps) {
    const std::size_t found = text.find(step, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << text;
    if (found != std::string::npos) at = found;
  }
  // Every line starts with its UTC time.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.substr(10, 1) + line.substr(23, 2), "TZ ") << line;
  EXPECT_EQ(text.find(game.path().string()), std::string::npos) << "the player's folders stay private";
  EXPECT_EQ(text.find(scratch.path().string()), std::string::npos);
}

// Lines of /proc/PID/status that start with `key`, or nothing when the process is gone.
std::string ProcessStatus(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return line.substr(key.size());
  return {};
}

// A launcher runs Start and takes its end for the game's. The game here is a shell script (as
// many Linux games are) that becomes a plain `sleep`, which the test then looks at from outside:
// what that process holds is what the game inherited.
TEST_F(UpdaterProgramTest, WaitingForTheGameStartLastsAsLongAsTheGameAndTheGameInheritsNothing) {
  fs::copy_file(testsupport::ProgramFolder() / "Start", game / "Start");
  testsupport::WriteFile(game / "Settings.dat", "game=Alpha\ngame_exe=game.sh\n");
  testsupport::WriteFile(game / "game.sh", "#!/bin/sh\necho \"$$ $*\" > game-pid.txt\nexec sleep 3\n");
  fs::permissions(game / "game.sh", fs::perms::owner_all);
  fs::create_directories(scratch / "files");
  const std::string listing = "dir:base,2\nUpdater," + Md5Of(game / "Updater") + "\ngame.sh," +
                              Md5Of(game / "game.sh") + "\n";
  const Peer peer(scratch.path(), listing, -1);
  ASSERT_FALSE(peer.address.empty());

  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "default");
    fs::remove(game / "game-pid.txt");
    std::map<std::string, std::string> env = {{"KESTRUNE_UPDATER_UI", "text"},
                                              {"KESTRUNE_UPDATE_SERVER", peer.address}};
    if (wait) env["KESTRUNE_WAIT_FOR_GAME"] = "1";
    Child start({(game / "Start").string()}, env, scratch.path(), scratch / "out.txt");
    ASSERT_TRUE(testsupport::WaitForFile(game / "game-pid.txt")) << testsupport::ReadFile(scratch / "out.txt");
    std::this_thread::sleep_for(300ms);  // the script has become `sleep`
    std::istringstream started(testsupport::ReadFile(game / "game-pid.txt"));
    pid_t gamePid = 0;
    std::string word;
    started >> gamePid >> word;
    EXPECT_EQ(word, "exec_runfull");

    if (wait) {
      // Standard input, output and error only.
      std::vector<int> descriptors;
      for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(gamePid) + "/fd"))
        descriptors.push_back(std::stoi(entry.path().filename().string()));
      std::sort(descriptors.begin(), descriptors.end());
      EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2}));
      // Nothing blocked, nothing ignored; glibc's own signals 32 and 33 aside, which every program
      // posix_spawn starts has ignored and no program can use.
      EXPECT_EQ(ProcessStatus(gamePid, "SigBlk:"), "\t0000000000000000");
      const std::string ignored = ProcessStatus(gamePid, "SigIgn:");
      ASSERT_FALSE(ignored.empty());
      EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~0x180000000ULL, 0u) << ignored;
      // No lock of the Updater's lives on in the game.
      std::ifstream locks("/proc/locks");
      for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, owner;
        fields >> number >> kind >> mode >> access >> owner;
        EXPECT_NE(owner, std::to_string(gamePid)) << line;
      }
    }
    EXPECT_EQ(start.Wait(30s), 0);
    // Start has ended: with the wait, so has the game; without it, the game still runs.
    EXPECT_EQ(kill(gamePid, 0) != 0, wait);
    while (kill(gamePid, 0) == 0) std::this_thread::sleep_for(100ms);
  }
}

// A termination or hang-up ends the Updater with code 2, and Ctrl-C aborts its run with code 2,
// in every phase of a run that a slow server keeps alive (the limits are the real ones: only the
// signal can end these runs soon), with nothing started, no box shown and no temp.dat left without
// its record.
TEST_F(UpdaterProgramTest, SignalsEndTheRunInEveryPhase) {
  InstallGame(true);
  const std::vector<testsupport::SlowPhase> phases = testsupport::SlowPhases();
  for (const testsupport::SlowPhase& phase : phases) {
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
      SCOPED_TRACE(std::string(phase.name) + ", signal " + std::to_string(signal));
      fs::remove(scratch / "requests.log");
      fs::create_directories(scratch / "files");
      testsupport::WriteFile(scratch / "files" / "big.bin", std::string(1 << 20, 'x'));
      const std::string listing = "dir:base,3\nUpdater," + Md5Of(game / "Updater") + "\nalpha.bin," +
                                  Md5Of(game / "alpha.bin") + "\nbig.bin," + Md5Of(scratch / "files" / "big.bin") + "\n";
      Peer peer(scratch.path(), listing, -1, 0, phase.peerArgs);
      ASSERT_FALSE(peer.address.empty());
      Child updater({(game / "Updater").string(), "exec_update"},
                    {{"KESTRUNE_UPDATER_UI", "text"}, {"KESTRUNE_UPDATE_SERVER", peer.address}},
                    scratch.path(), scratch / "out.txt");
      const auto end = std::chrono::steady_clock::now() + 20s;
      auto log = [&] { return fs::exists(scratch / "requests.log") ? testsupport::ReadFile(scratch / "requests.log") : ""; };
      while (log().find(phase.logged) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(*phase.logged ? 300ms : 1000ms);  // into the phase's wait
      kill(updater.pid(), signal);
      EXPECT_EQ(updater.Wait(10s), 2);
      const std::string text = testsupport::ReadFile(scratch / "out.txt");
      EXPECT_EQ(text.find("Auto Update:"), std::string::npos) << text;
      EXPECT_FALSE(fs::exists(game / "game-started.txt"));
      EXPECT_FALSE(fs::exists(game / "big.bin"));
      // A download the signal stopped keeps what it had only together with its record.
      EXPECT_EQ(fs::exists(game / "temp.dat"), fs::exists(game / "temp.dat.part"));
      for (const char* name : {"temp.dat", "temp.dat.part"}) fs::remove(game / name);
    }
  }
}

TEST_F(UpdaterProgramTest, GtkWindowShowsTheRunAndEscapeAbortsIt) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || std::system("xdpyinfo >/dev/null 2>&1") != 0 ||
      std::system("command -v xdotool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs an X display (DISPLAY) and xdotool";
  }
  InstallGame(true);
  const auto peer = StartStalledDownload();
  ASSERT_FALSE(peer->address.empty());

  Child updater({(game / "Updater").string(), "exec_update"},
                {{"KESTRUNE_UPDATER_UI", "gtk"}, {"KESTRUNE_UPDATE_SERVER", peer->address}},
                scratch.path(), scratch / "out.txt");
  std::string window;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (window.empty() && std::chrono::steady_clock::now() < end) {
    window = Capture("xdotool search --onlyvisible --name '^Alpha \xe2\x80\x93 Kestrune Auto Updater$' 2>/dev/null | head -1");
    while (!window.empty() && window.back() == '\n') window.pop_back();
    if (window.empty()) std::this_thread::sleep_for(100ms);
  }
  // Found by its title, which names the game.
  ASSERT_FALSE(window.empty()) << "the progress window did not appear";
  std::this_thread::sleep_for(500ms);  // let the download start and stall
  // Escape until the run has ended: the first key may arrive before the window takes input.
  std::optional<int> code;
  for (int i = 0; i < 30 && !code; ++i) {
    std::system(("xdotool windowfocus --sync " + window + " key Escape 2>/dev/null").c_str());
    code = updater.Wait(1s);
  }
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(fs::exists(game / "game-started.txt"));
  // The aborted download is kept with its record; without them the next run stalls as this one did.
  EXPECT_EQ(fs::exists(game / "temp.dat"), fs::exists(game / "temp.dat.part"));
  for (const char* name : {"temp.dat", "temp.dat.part"}) fs::remove(game / name);

  // A termination ends the GTK window's run the same way.
  Child terminated({(game / "Updater").string(), "exec_update"},
                   {{"KESTRUNE_UPDATER_UI", "gtk"}, {"KESTRUNE_UPDATE_SERVER", peer->address}},
                   scratch.path(), scratch / "out.txt");
  window.clear();
  const auto shown = std::chrono::steady_clock::now() + 30s;
  while (window.empty() && std::chrono::steady_clock::now() < shown) {
    window = Capture("xdotool search --onlyvisible --name '^Alpha \xe2\x80\x93 Kestrune Auto Updater$' 2>/dev/null | head -1");
    if (window.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(window.empty()) << "the progress window did not appear";
  std::this_thread::sleep_for(500ms);
  kill(terminated.pid(), SIGTERM);
  EXPECT_EQ(terminated.Wait(10s), 2);
  EXPECT_FALSE(fs::exists(game / "game-started.txt"));
  EXPECT_EQ(fs::exists(game / "temp.dat"), fs::exists(game / "temp.dat.part"));
}

}  // namespace
