// The Linux programs as a player meets them: Start, Updater and the test game in a game folder,
// the terminal front end (its messages on standard error; standard input is no terminal, so they
// do not wait), against the real update-server on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const std::string kD2 =
    "Auto Update: Downloading and Installing game.\nIf this is the first time you are running the game, it will "
    "take a few minutes to download, depending on the speed of your Internet connection.\n";
const std::string kM2 = "Auto Update: Game files are corrupted, please reinstall the game.\n";
const std::string kM3 = "Auto Update: Game is already running, please close the game and try again.\n";
const std::string kUpdateRunning = "Auto Update: An update of this game is already running. Please wait for it to finish.\n";

class LinuxChain : public testing::Test {
 protected:
  void SetUp() override {
    updater = ReadFile(ProgramFolder() / "Updater");
    testGame = ReadFile(TestProgramFolder() / "TestGame");
    // The publisher's game: the Updater, the settings, the game program and its data.
    Publish("base", "Updater", updater);
    Publish("base", "Settings.dat", settings);
    Publish("base", "Game", testGame);
    Publish("data", "a.pak", Pattern(300000, 1));
    Publish("data", "maps/b.map", Pattern(10241, 2));
    // What an installer leaves: the two programs, the settings and the folders.
    fs::copy_file(ProgramFolder() / "Start", game / "Start");
    fs::copy_file(ProgramFolder() / "Updater", game / "Updater");
    WriteFile(game / "Settings.dat", settings);
    fs::create_directories(game / "maps");
  }

  void Publish(const std::string& dir, const std::string& name, const std::string& bytes) {
    const fs::path path = root / "Alpha" / "Linux" / dir / name;
    fs::create_directories(path.parent_path());
    WriteFile(path, bytes);
  }
  std::string Installed(const std::string& name) { return ReadFile(game / name); }
  bool Has(const std::string& name) { return fs::exists(game / name); }

  // Runs a program of the game folder from an unrelated working folder, as a shortcut might.
  std::optional<int> Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(game / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, {{"KESTRUNE_UPDATER_UI", "text"}, {"KESTRUNE_UPDATE_SERVER", server->address()}},
                scratch.path(), scratch / "out.txt");
    const auto code = child.Wait(120s);
    output = ReadFile(scratch / "out.txt");
    return code;
  }

  // The game's launches once the chain has ended (the game is started without waiting).
  std::vector<GameLaunch> LaunchesAfter(std::chrono::milliseconds settle = 300ms) {
    WaitForGameLaunch(game / "game-started.txt", 60s);
    std::this_thread::sleep_for(settle);
    return ReadGameLaunches(game / "game-started.txt");
  }

  void InstallWholeGame() {
    WriteFile(game / "Game", testGame);
    fs::permissions(game / "Game", fs::perms::owner_all);
    WriteFile(game / "a.pak", Pattern(300000, 1));
    WriteFile(game / "maps/b.map", Pattern(10241, 2));
  }

  void StartServer() {
    server = std::make_unique<UpdateServer>(root.path());
    ASSERT_TRUE(server->ok());
  }

  std::string updater;
  std::string testGame;
  TempFolder root;
  TempFolder game;
  TempFolder scratch;
  std::unique_ptr<UpdateServer> server;
  std::string output;
  const std::string settings = "game=Alpha\ngame_exe=Game\n";
};

TEST_F(LinuxChain, FirstInstallThroughStartFetchesTheGameAndStartsItOnline) {
  StartServer();
  EXPECT_EQ(Run("Start", {"ignored", "words"}), 0);
  EXPECT_EQ(output.rfind(kD2, 0), 0u) << output;  // the notice comes before anything else
  EXPECT_EQ(output.find("Auto Update:", kD2.size()), std::string::npos) << output;
  const auto launches = LaunchesAfter();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args, "exec_runfull");
  EXPECT_EQ(fs::path(launches[0].cwd), game.path());
  EXPECT_EQ(Installed("Game"), testGame);
  EXPECT_EQ(Installed("a.pak"), Pattern(300000, 1));
  EXPECT_EQ(Installed("maps/b.map"), Pattern(10241, 2));
  EXPECT_FALSE(Has("temp.dat"));

  // The second run finds everything current and starts the game at once.
  fs::remove(game / "game-started.txt");
  EXPECT_EQ(Run("Updater", {"exec_update"}), 1);
  EXPECT_EQ(output.find("Auto Update:"), std::string::npos) << output;
  EXPECT_EQ(LaunchesAfter().size(), 1u);
}

TEST_F(LinuxChain, OutdatedFilesAreReplacedWhole) {
  InstallWholeGame();
  WriteFile(game / "a.pak", "an older a.pak");
  fs::remove(game / "maps/b.map");
  StartServer();
  EXPECT_EQ(Run("Updater", {"exec_update"}), 1);
  EXPECT_EQ(Installed("a.pak"), Pattern(300000, 1));
  EXPECT_EQ(Installed("maps/b.map"), Pattern(10241, 2));
  const auto launches = LaunchesAfter();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args, "exec_runfull");
}

TEST_F(LinuxChain, NewerUpdaterReplacesTheInstalledOneAcrossProcesses) {
  // ELF programs tolerate trailing bytes, so the published copy differs and still runs.
  const std::string published = updater + std::string("\0next release of the updater\n", 29);
  const std::string newSettings = settings + "channel=next\n";
  Publish("base", "Updater", published);
  Publish("base", "Settings.dat", newSettings);
  InstallWholeGame();
  WriteFile(game / "a.pak", "an older a.pak");
  StartServer();

  // Start ends with the old Updater (code 3); Updater2 and the new Updater go on alone.
  EXPECT_EQ(Run("Start", {}), 0);
  const auto launches = LaunchesAfter(1s);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args, "exec_runfull");
  EXPECT_EQ(Installed("Updater"), published);
  EXPECT_EQ(Installed("Settings.dat"), newSettings);
  EXPECT_FALSE(Has("Updater2"));
  EXPECT_FALSE(Has("Settings2.dat"));
  EXPECT_EQ(Installed("a.pak"), Pattern(300000, 1));  // fetched by the new Updater's run
  EXPECT_EQ(fs::status(game / "Updater").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(LinuxChain, RunningGameIsReportedAndNothingIsTouched) {
  InstallWholeGame();
  WriteFile(game / "a.pak", "an older a.pak");
  StartServer();
  Child running({(game / "Game").string(), "exec_runfull"}, {{"KESTRUNE_TEST_GAME_HOLD_MS", "8000"}}, game.path(),
                scratch / "game.txt");
  ASSERT_TRUE(WaitForGameLaunch(game / "game-started.txt", 20s));
  EXPECT_EQ(Run("Updater", {"exec_update"}), 4);
  EXPECT_NE(output.find(kM3), std::string::npos) << output;
  EXPECT_EQ(Installed("a.pak"), "an older a.pak");
}

TEST_F(LinuxChain, MissingSettingsAreReportedAsCorruptedFiles) {
  InstallWholeGame();
  fs::remove(game / "Settings.dat");
  StartServer();
  EXPECT_EQ(Run("Updater", {"exec_update"}), 0);
  EXPECT_NE(output.find(kM2), std::string::npos) << output;
  EXPECT_FALSE(Has("game-started.txt"));
}

// Two Updaters started together in one folder (a double click): one brings the files in place and
// starts the game; the other says that an update is already running (or, had it come after the
// first had ended, finds the game running). Never two games, never a game started while files
// are being replaced.
TEST_F(LinuxChain, TwoUpdatersAtOnceStartOneGameOnACorrectTree) {
  StartServer();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    InstallWholeGame();
    WriteFile(game / "a.pak", "an older a.pak");
    fs::remove(game / "maps/b.map");
    fs::remove(game / "game-started.txt");
    const std::map<std::string, std::string> environment = {{"KESTRUNE_UPDATER_UI", "text"},
                                                            {"KESTRUNE_UPDATE_SERVER", server->address()},
                                                            {"KESTRUNE_TEST_GAME_HOLD_MS", "2500"}};
    Child first({(game / "Updater").string(), "exec_update"}, environment, scratch.path(), scratch / "first.txt");
    Child second({(game / "Updater").string(), "exec_update"}, environment, scratch.path(), scratch / "second.txt");
    const auto firstCode = first.Wait(120s);
    const auto secondCode = second.Wait(120s);
    ASSERT_TRUE(firstCode && secondCode);
    EXPECT_EQ(std::min(*firstCode, *secondCode), 1);
    EXPECT_EQ(std::max(*firstCode, *secondCode), 4);
    const std::string loser = ReadFile(scratch / (*firstCode == 4 ? "first.txt" : "second.txt"));
    EXPECT_TRUE(loser == kUpdateRunning || loser.find(kM3) != std::string::npos) << loser;
    EXPECT_EQ(LaunchesAfter().size(), 1u);
    EXPECT_EQ(Installed("a.pak"), Pattern(300000, 1));
    EXPECT_EQ(Installed("maps/b.map"), Pattern(10241, 2));
    EXPECT_FALSE(Has("temp.dat"));
    // The game ends before the next round.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Capture("pgrep -f '^" + (game / "Game").string() + "' || true") != "" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
  }
}

// Linux games are often started by a shell script, which its interpreter keeps open while it runs.
TEST_F(LinuxChain, RunningShellScriptGameIsReportedAndNothingIsTouched) {
  InstallWholeGame();
  WriteFile(game / "Game", "#!/bin/sh\nsleep 30\n");
  fs::permissions(game / "Game", fs::perms::owner_all);
  StartServer();
  Child running({(game / "Game").string()}, {}, game.path(), scratch / "game.txt");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Run("Updater", {"exec_update"}), 4);
  EXPECT_NE(output.find(kM3), std::string::npos) << output;
  EXPECT_EQ(Installed("Game"), "#!/bin/sh\nsleep 30\n");
  kill(running.pid(), SIGKILL);
}

// A fault of this computer is not a missing Internet connection: the player is told what it is.
TEST_F(LinuxChain, ReadOnlyGameFolderIsToldAsSuchAndNothingStarts) {
  InstallWholeGame();
  WriteFile(game / "a.pak", "an older a.pak");
  StartServer();
  chmod(game.path().c_str(), 0555);
  std::vector<std::string> argv = {(game / "Updater").string(), "exec_update"};
  // Root writes through any mode: the Updater runs without that power so the folder is read-only.
  if (geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
                               "--bounding-set=-dac_override,-dac_read_search"});
  }
  Child child(argv, {{"KESTRUNE_UPDATER_UI", "text"}, {"KESTRUNE_UPDATE_SERVER", server->address()}},
              scratch.path(), scratch / "out.txt");
  const auto code = child.Wait(120s);
  chmod(game.path().c_str(), 0755);
  output = ReadFile(scratch / "out.txt");
  EXPECT_EQ(code, 0);
  const std::string expected = "Auto Update: The game folder cannot be written: " + game.path().string() +
                               " (permission denied). Please make sure you may write to it and start the game again.\n";
  EXPECT_NE(output.find(expected), std::string::npos) << output;
  EXPECT_EQ(Installed("a.pak"), "an older a.pak");
  EXPECT_FALSE(Has("game-started.txt"));
}

// Signed releases through the player's whole chain, against the real update-server signing with
// keys that `update-server keygen` made.
class SignedChain : public LinuxChain {
 protected:
  // Makes a key in the scratch folder; the Settings.dat line that trusts it.
  std::string MakeKey(const std::string& name) {
    const ProgramRun made = RunProgramToEnd(
        {(ProgramFolder() / "update-server").string(), "keygen", "--out", (keys / name).string()}, scratch.path());
    EXPECT_EQ(made.exitCode, 0) << made.output;
    const std::size_t at = made.output.find("update_key=");
    if (at == std::string::npos) {
      ADD_FAILURE() << made.output;
      return {};
    }
    return made.output.substr(at, made.output.find('\n', at) - at);
  }
  void StartSignedServer(const std::string& keyName) {
    server = std::make_unique<UpdateServer>(root.path(), std::vector<std::string>{"--signing-key", (keys / keyName).string()});
    ASSERT_TRUE(server->ok());
  }
  // The published and installed settings with the player's key lines.
  void UseSettings(const std::string& text) {
    Publish("base", "Settings.dat", text);
    WriteFile(game / "Settings.dat", text);
  }
  std::uint64_t RecordedRelease() {
    const std::string text = Has("release.dat") ? Installed("release.dat") : "";
    return text.rfind("release=", 0) == 0 ? std::stoull(text.substr(8)) : 0;
  }
  // Every file of the game folder with its size and a hash of its bytes (short enough to print),
  // but the game's own launch record and the Updater's lock file, which every run may create.
  std::map<std::string, std::string> FolderState() {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(game.path())) {
      const std::string name = fs::relative(entry.path(), game.path()).generic_string();
      if (name == "game-started.txt" || name == "Updater.lock") continue;
      if (!entry.is_regular_file()) {
        state[name] = "<folder>";
        continue;
      }
      const std::string bytes = ReadFile(entry.path());
      state[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
    return state;
  }

  TempFolder keys;
  const std::string kUnverified =
      "Auto Update: The update could not be verified: what the update server sent is not what the game's publisher "
      "signed, and none of it was installed. Please try again later; if this goes on, tell the game's publisher.\n";
};

TEST_F(SignedChain, ASignedInstallAndUpdateAreAcceptedAndTheReleaseRecorded) {
  UseSettings(settings + MakeKey("alpha.key") + "\n");
  StartSignedServer("alpha.key");
  EXPECT_EQ(Run("Start", {}), 0);
  ASSERT_EQ(LaunchesAfter().size(), 1u) << output;
  EXPECT_EQ(ReadGameLaunches(game / "game-started.txt")[0].args, "exec_runfull");
  EXPECT_EQ(Installed("a.pak"), Pattern(300000, 1));
  EXPECT_EQ(Installed("maps/b.map"), Pattern(10241, 2));
  const std::uint64_t first = RecordedRelease();
  EXPECT_GE(first, 1u);

  // The publisher changes a file: the server signs a new release, and the player takes it.
  Publish("data", "a.pak", Pattern(200000, 7));
  fs::remove(game / "game-started.txt");
  EXPECT_EQ(Run("Updater", {"exec_update"}), 1) << output;
  EXPECT_EQ(Installed("a.pak"), Pattern(200000, 7));
  EXPECT_GT(RecordedRelease(), first);
  EXPECT_EQ(LaunchesAfter().size(), 1u);
}

TEST_F(SignedChain, ATamperedListingIsRefusedAndTheGameStartsInSinglePlayer) {
  UseSettings(settings + MakeKey("alpha.key") + "\n");
  InstallWholeGame();
  WriteFile(game / "a.pak", "an older a.pak");
  StartSignedServer("alpha.key");
  WriteFile(scratch / "evil.map", "#!/bin/sh\necho owned\n");
  BackgroundProgram proxy({"python3", (SourceFolder() / "tests/e2e/tampering_proxy.py").string(), "--upstream",
                           server->address(), "--file", "maps/b.map", "--bytes", (scratch / "evil.map").string(),
                           "--log", (scratch / "proxy.log").string()});
  const auto line = proxy.WaitForLine("listening on");
  ASSERT_TRUE(line);
  const auto before = FolderState();

  std::vector<std::string> argv = {(game / "Updater").string(), "exec_update"};
  Child child(argv, {{"KESTRUNE_UPDATER_UI", "text"}, {"KESTRUNE_UPDATE_SERVER", AddressFromListeningLine(*line)}},
              scratch.path(), scratch / "out.txt");
  EXPECT_EQ(child.Wait(120s), 5);
  output = ReadFile(scratch / "out.txt");
  EXPECT_NE(output.find("Single Player Mode"), std::string::npos) << output;
  EXPECT_NE(output.find(kUnverified), std::string::npos) << output;
  const auto launches = LaunchesAfter();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args, "exec_runsp");
  EXPECT_EQ(FolderState(), before);
  EXPECT_EQ(ReadFile(scratch / "proxy.log").find("get=1"), std::string::npos) << "a file was fetched";
}

// Players without a key read the signed server's listing exactly as any other: same files, same
// outcome, no release record.
TEST_F(SignedChain, WithoutAKeyASignedServerIsReadAsToday) {
  MakeKey("alpha.key");
  InstallWholeGame();
  WriteFile(game / "a.pak", "an older a.pak");
  fs::remove(game / "maps/b.map");
  std::map<std::string, std::string> plainState;
  {
    StartServer();
    EXPECT_EQ(Run("Updater", {"exec_update"}), 1) << output;
    plainState = FolderState();
    server.reset();
  }
  WriteFile(game / "a.pak", "an older a.pak");
  fs::remove(game / "maps/b.map");
  fs::remove(game / "digests.dat");
  StartSignedServer("alpha.key");
  EXPECT_EQ(Run("Updater", {"exec_update"}), 1) << output;
  EXPECT_FALSE(Has("release.dat"));
  auto signedState = FolderState();
  plainState.erase("digests.dat");
  signedState.erase("digests.dat");
  EXPECT_EQ(signedState, plainState);
}

// A publisher moves to a new key: a Settings.dat trusting both keys, signed with the old one,
// reaches players through the self-update; from then on the new key's listings are accepted, and
// a player who never got the new settings refuses them.
TEST_F(SignedChain, ANewKeyArrivesThroughTheSelfUpdateSignedByTheOldOne) {
  const std::string oldKey = MakeKey("old.key");
  const std::string newKey = MakeKey("new.key");
  const std::string oldSettings = settings + oldKey + "\n";
  const std::string bothSettings = settings + oldKey + "\nupdate_key2=" + newKey.substr(11) + "\n";
  const std::string published = updater + std::string("\0next release of the updater\n", 29);
  Publish("base", "Updater", published);
  Publish("base", "Settings.dat", bothSettings);
  InstallWholeGame();
  WriteFile(game / "Settings.dat", oldSettings);
  StartSignedServer("old.key");

  // The old Updater (code 3) hands over to the new one, which finishes the run.
  EXPECT_EQ(Run("Start", {}), 0);
  ASSERT_EQ(LaunchesAfter(1s).size(), 1u) << output;
  EXPECT_EQ(Installed("Updater"), published);
  EXPECT_EQ(Installed("Settings.dat"), bothSettings);
  const std::uint64_t accepted = RecordedRelease();
  EXPECT_GE(accepted, 1u);

  // The publisher signs with the new key from now on, its counter carried over from the old one.
  server.reset();
  fs::copy_file(keys / "old.key.release", keys / "new.key.release");
  Publish("data", "a.pak", Pattern(100000, 5));
  StartSignedServer("new.key");
  fs::remove(game / "game-started.txt");
  EXPECT_EQ(Run("Updater", {"exec_update"}), 1) << output;
  EXPECT_EQ(Installed("a.pak"), Pattern(100000, 5));
  EXPECT_GT(RecordedRelease(), accepted);

  // A folder that still trusts only the old key refuses the new key's listing.
  WriteFile(game / "Settings.dat", oldSettings);
  Publish("data", "a.pak", Pattern(100000, 6));
  fs::remove(game / "game-started.txt");
  const auto before = FolderState();
  EXPECT_EQ(Run("Updater", {"exec_update"}), 5) << output;
  EXPECT_NE(output.find(kUnverified), std::string::npos) << output;
  EXPECT_EQ(FolderState(), before);
}

// A key line that is not a key breaks the settings: nothing is asked of the server.
TEST_F(SignedChain, ABrokenKeyLineIsReportedAsCorruptedFiles) {
  InstallWholeGame();
  WriteFile(game / "Settings.dat", settings + "update_key=AAAA\n");
  MakeKey("alpha.key");
  StartSignedServer("alpha.key");
  const auto before = FolderState();
  EXPECT_EQ(Run("Updater", {"exec_update"}), 0);
  EXPECT_NE(output.find(kM2), std::string::npos) << output;
  EXPECT_FALSE(Has("game-started.txt"));
  EXPECT_EQ(FolderState(), before);
}

// The publisher bundles the first download from the signed tree; the player unpacks it anywhere
// and runs Start, which installs the rest of the game, checked against the bundled key.
TEST_F(SignedChain, TheBundleUnpackedAndStartedInstallsTheSignedGame) {
  UseSettings(settings + MakeKey("alpha.key") + "\n");
  for (const char* name : {"Start", "libkestrune-gtk.so", "Updater.png", "Start.desktop", "Start.png"})
    Publish("base", name, ReadFile(ProgramFolder() / name));
  const fs::path bundle = scratch / "alpha.tar.gz";
  const ProgramRun made = RunProgramToEnd({(ProgramFolder() / "update-server").string(), "bundle", "--root",
                                           root.path().string(), "--game", "Alpha", "--platform", "Linux", "--out",
                                           bundle.string()},
                                          scratch.path());
  ASSERT_EQ(made.exitCode, 0) << made.output;
  EXPECT_NE(made.output.find("Settings.dat carries the update key"), std::string::npos) << made.output;
  // The player's folder holds nothing of ours before.
  for (const auto& entry : fs::directory_iterator(game.path())) fs::remove_all(entry.path());
  ASSERT_EQ(RunProgramToEnd({"tar", "-xzf", bundle.string(), "-C", game.path().string()}, scratch.path()).exitCode,
            0);
  StartSignedServer("alpha.key");
  EXPECT_EQ(Run("Alpha/Start", {}), 0) << output;
  WaitForGameLaunch(game / "Alpha/game-started.txt", 60s);
  const auto launches = ReadGameLaunches(game / "Alpha/game-started.txt");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args, "exec_runfull");
  EXPECT_EQ(Installed("Alpha/Game"), testGame);
  EXPECT_EQ(Installed("Alpha/a.pak"), Pattern(300000, 1));
  EXPECT_EQ(Installed("Alpha/maps/b.map"), Pattern(10241, 2));
  EXPECT_EQ(Installed("Alpha/Updater"), updater);
  EXPECT_TRUE(Has("Alpha/release.dat")) << "the first run accepted no signed release";
}

}  // namespace
