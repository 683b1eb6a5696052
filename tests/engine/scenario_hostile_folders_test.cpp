// Game folders that are hostile or odd: a full disk, a folder prepared to make us write elsewhere
// or that we may not write to, and a player's link to another file system.
#include "tests/engine/scenario_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace scenarios {
namespace {

TEST_P(LinuxEngine, FullDiskEndsTheDownloadAndKeepsTheOldFile) {
  PublishGame();
  Install(build.updater, updaterBytes);
  Install("a.pak", "an older a.pak");
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  // Files may not grow past 20 KiB: the write of a.pak fails the way a full disk fails it.
  const ProgramRun run = RunProgramToEnd(
      {"bash", "-c", "trap '' XFSZ; ulimit -f 20; exec \"$0\" run", build.probe.string()}, game.path(),
      {{"KESTRUNE_UPDATE_SERVER", server.address()}});
  EXPECT_NE(run.output.find("result=" + std::to_string(UPDATE_FAILED)), std::string::npos) << run.output;
  EXPECT_TRUE(std::regex_search(run.output, std::regex("fault=Not enough disk space(: [0-9.]+ KB more needed)? on " +
                                                       game.path().string() + "\\. Please free .* and start the game again\\.\n")))
      << run.output;
  EXPECT_EQ(Installed("a.pak"), "an older a.pak");
  EXPECT_FALSE(Has("temp.dat"));
}

// A small file system mounted over a folder for the length of a test (needs the right to mount).
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, const std::string& size) : m_folder(folder) {
    m_mounted = RunProgramToEnd({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder.string()}, "/")
                    .exitCode == 0;
  }
  ~SmallDisk() {
    if (m_mounted) RunProgramToEnd({"umount", m_folder.string()}, "/");
  }
  bool mounted() const { return m_mounted; }

 private:
  fs::path m_folder;
  bool m_mounted = false;
};

TEST_P(LinuxEngine, AnnouncedSizeThatCannotFitIsRefusedBeforeItIsWritten) {
  SmallDisk disk(game.path(), "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  WriteFile(game / "Settings.dat", settings);
  Install(build.updater, updaterBytes);
  Install("big.pak", "the old big.pak");
  Publish("base", build.updater, updaterBytes);
  Publish("data", "big.pak", Pattern(3 << 20, 6));
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  const Outcome outcome = Run(server.address());
  EXPECT_EQ(outcome.result, UPDATE_FAILED) << outcome.output;
  EXPECT_TRUE(std::regex_match(outcome.fault, std::regex("Not enough disk space on " + game.path().string() +
                                                         ": the update still needs 3\\.0 MB, and [0-9.]+ KB is free\\. "
                                                         "Please free at least 2\\.[0-9] MB there and start the game again\\.")))
      << outcome.fault;
  EXPECT_EQ(Installed("big.pak"), "the old big.pak");
  EXPECT_FALSE(Has("temp.dat"));
}

// Several files that do not fit: the player is told what the whole run still needs, not what the
// first file to meet the full disk lacked.
TEST_P(LinuxEngine, TheDiskMessageCountsWhatTheWholeRunStillNeeds) {
  SmallDisk disk(game.path(), "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  WriteFile(game / "Settings.dat", settings);
  Install(build.updater, updaterBytes);
  Publish("base", build.updater, updaterBytes);
  Publish("data", "one.pak", Pattern(3 << 20, 6));
  Publish("data", "two.pak", Pattern(3 << 20, 7));
  Publish("data", "three.pak", Pattern(3 << 20, 8));
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  const Outcome outcome = Run(server.address());
  EXPECT_EQ(outcome.result, UPDATE_FAILED) << outcome.output;
  EXPECT_TRUE(std::regex_match(outcome.fault, std::regex("Not enough disk space on " + game.path().string() +
                                                         ": the update still needs 9\\.0 MB, and [0-9.]+ KB is free\\. "
                                                         "Please free at least 8\\.[0-9] MB there and start the game again\\.")))
      << outcome.fault;
  EXPECT_FALSE(Has("one.pak") || Has("two.pak") || Has("three.pak"));
}

// A folder on /dev/shm, a file system of its own (tmpfs) apart from the temporary folder's.
class OtherFileSystemFolder {
 public:
  OtherFileSystemFolder() {
    char name[] = "/dev/shm/kestrune-test-XXXXXX";
    if (mkdtemp(name)) m_path = name;
  }
  ~OtherFileSystemFolder() {
    std::error_code error;
    if (!m_path.empty()) fs::remove_all(m_path, error);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

bool OnSameFileSystem(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

// A listing that names a file below one of our working files ("temp.dat/x") would make a folder
// where that file belongs, and every later run would fail on it: such a listing is refused before
// anything is made, whatever the case and the trailing dots Win32 drops. A folder a client of
// before made there is removed by the next run when it is empty; one with content stays.
TEST_P(EngineScenarios, AFolderWhereOurOwnFilesBelongIsNeverMadeAndAnEmptyOneIsRemoved) {
  const bool windows = build.platform != "Linux";
  std::vector<std::string> hostile = {"temp.dat/x", "Digests.dat/y", "updater.LOCK/y/z", "./release.dat/w",
                                      "temp3.dat.part/v"};
  if (windows) hostile.push_back("TEMP.DAT. /x");
  Install(build.updater, updaterBytes);
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    auto peer = StartPeer("dir:base,2\n" + build.updater + "," + Md5Of(updaterBytes) + "\n" + name + "," +
                          Md5Of("x") + "\n");
    PeerFile(name, "x");
    const Outcome refused = Run(peerAddress);
    EXPECT_EQ(refused.result, UPDATE_FAILED) << refused.output;
    EXPECT_EQ(FileRequests(PeerLog(), name), "");
    for (const char* ours : {"temp.dat", "digests.dat", "Updater.lock", "release.dat", "temp3.dat.part"})
      EXPECT_FALSE(fs::exists(game / ours)) << ours;
  }

  // What an earlier client left: empty folders in those places, and one the player filled (at a
  // download slot this run does not need, so that it does not stand in the run's way).
  for (const char* ours : {"temp.dat", "temp1.dat", "digests.dat", "Updater.lock", "release.dat"})
    fs::create_directories(game / ours);
  fs::create_directories(game / "temp15.dat/kept");
  PublishGame();
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  const Outcome outcome = Run(server.address());
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(Installed("a.pak"), Pattern(50000, 1));
  EXPECT_TRUE(fs::is_regular_file(game / "digests.dat"));
  for (const char* ours : {"temp.dat", "temp1.dat", "Updater.lock", "release.dat"})
    EXPECT_FALSE(fs::is_directory(game / ours)) << ours;
  EXPECT_TRUE(fs::is_directory(game / "temp15.dat/kept"));
}

// A game folder that someone prepared to make us write elsewhere, or that we may not write to:
// whatever the run does, nothing outside the folder changes, and its outcome says why.
TEST_P(LinuxEngine, HostileGameFoldersNeverChangeAnythingOutside) {
  TempFolder outside;
  const std::string victim = "the player's own file outside the game";
  struct Case {
    std::string name;
    std::function<void(const fs::path& game, const fs::path& outside)> prepare;
    std::vector<std::string> args;  // the probe's mode
    int result;
    std::string fault;  // "<game>" stands for the game folder
    std::function<void(const fs::path& game)> check;
  };
  const auto fetched = [](const fs::path& game) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game / "a.pak")));
    EXPECT_EQ(ReadFile(game / "a.pak"), Pattern(50000, 1));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "temp.dat")));
  };
  const auto untouched = [](const fs::path& game) { EXPECT_EQ(ReadFile(game / "a.pak"), "an older a.pak"); };
  const std::vector<Case> cases = {
      {"symlinked temp.dat",
       [](const fs::path& game, const fs::path& out) { fs::create_symlink(out / "victim", game / "temp.dat"); },
       {"run"}, UPDATE_DONE, "", fetched},
      {"hard-linked temp.dat",
       [](const fs::path& game, const fs::path& out) { fs::create_hard_link(out / "victim", game / "temp.dat"); },
       {"run"}, UPDATE_DONE, "", fetched},
      {"symlinked listed file",
       [](const fs::path& game, const fs::path& out) {
         fs::remove(game / "a.pak");
         fs::create_symlink(out / "victim", game / "a.pak");
       },
       {"run"}, UPDATE_DONE, "", fetched},
      {"listed file linked to a setuid program",
       [](const fs::path& game, const fs::path& out) {
         WriteFile(out / "program", "#!/bin/sh\n");
         chmod((out / "program").c_str(), 04755);
         fs::remove(game / "a.pak");
         fs::create_symlink(out / "program", game / "a.pak");
       },
       {"run"}, UPDATE_DONE, "",
       [&](const fs::path& game) {
         fetched(game);
         struct stat info {};
         lstat((game / "a.pak").c_str(), &info);
         EXPECT_EQ(info.st_mode & 07000, 0u);
         EXPECT_EQ(info.st_mode & 0111, 0u);  // data, not a program
       }},
      {"temp.dat as an empty folder",
       [](const fs::path& game, const fs::path&) { fs::create_directory(game / "temp.dat"); },
       {"run"}, UPDATE_DONE, "", fetched},
      {"temp.dat as a folder with content",
       [](const fs::path& game, const fs::path&) {
         fs::create_directory(game / "temp.dat");
         WriteFile(game / "temp.dat" / "keep", "the player's");
       },
       {"run"}, UPDATE_FAILED, "A folder is in the way of a file: <game>/temp.dat. Please move or remove that folder and start the game again.",
       [&](const fs::path& game) {
         untouched(game);
         EXPECT_EQ(ReadFile(game / "temp.dat" / "keep"), "the player's");
       }},
      {"leftovers of a killed run, beside the player's own files",
       [](const fs::path& game, const fs::path& out) {
         WriteFile(game / "temp.dat", Pattern(100000, 7));
         WriteFile(game / "temp.dat.bak", "the player's");
         WriteFile(game / "Settings.dat.new", "half");
         fs::create_symlink(out / "victim", game / (std::string("Updater.new")));
       },
       {"run"}, UPDATE_DONE, "",
       [&](const fs::path& game) {
         fetched(game);
         EXPECT_FALSE(fs::exists(game / "Settings.dat.new"));
         EXPECT_EQ(ReadFile(game / "temp.dat.bak"), "the player's");
         EXPECT_TRUE(fs::is_symlink(game / "Updater.new"));  // not ours to remove: left alone
       }},
      {"planted link at the replacement's copy",
       [&](const fs::path& game, const fs::path& out) {
         WriteFile(game / "Updater2", "#!/bin/sh\necho new\n");
         WriteFile(game / "Settings2.dat", settings);
         fs::create_symlink(out / "victim", game / "Updater.new");
         fs::create_symlink(out / "victim", game / "Settings.dat.new");
       },
       {"replace"}, UPDATE_DONE, "",
       [](const fs::path& game) {
         EXPECT_EQ(ReadFile(game / "Updater"), "#!/bin/sh\necho new\n");
         EXPECT_FALSE(fs::exists(fs::symlink_status(game / "Updater.new")));
       }},
      {"read-only game folder",
       [](const fs::path& game, const fs::path&) { chmod(game.c_str(), 0555); },
       {"run"}, UPDATE_FAILED, "The game folder cannot be written: <game> (permission denied). Please make sure you may write to it and start the game again.", untouched},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(game.path())) fs::remove_all(entry.path());
    WriteFile(game / "Settings.dat", settings);
    WriteFile(outside / "victim", victim);
    PublishGame();
    Install(build.updater, updaterBytes);
    Install("a.pak", "an older a.pak");
    fs::create_directories(game / "maps");
    Install("maps/b.map", Pattern(3000, 2));
    c.prepare(game.path(), outside.path());
    const std::string before = TreeState(outside.path());
    UpdateServer server(root.path());
    ASSERT_TRUE(server.ok());

    // Root writes through any mode: the run drops that power so a read-only folder is one.
    std::vector<std::string> argv = {build.probe.string()};
    if (geteuid() == 0) {
      argv = {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
              "--bounding-set=-dac_override,-dac_read_search", build.probe.string()};
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProgramRun run = RunProgramToEnd(argv, game.path(), {{"KESTRUNE_UPDATE_SERVER", server.address()}});
    chmod(game.path().c_str(), 0755);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.output, match, std::regex(R"(result=(\d+))"))) << run.output;
    EXPECT_EQ(std::stoi(match[1]), c.result) << run.output;
    std::string fault = c.fault;
    if (const auto at = fault.find("<game>"); at != std::string::npos) fault.replace(at, 6, game.path().string());
    const bool hasFault = std::regex_search(run.output, match, std::regex("fault=([^\n]*)"));
    EXPECT_EQ(hasFault ? std::string(match[1]) : std::string(), fault) << run.output;
    EXPECT_EQ(TreeState(outside.path()), before);
    c.check(game.path());
  }
}

// A player moved a big folder to another disk and linked it into the game folder: the files below
// the link are installed there, each moved into place in one step on that disk.
TEST_P(LinuxEngine, FilesBelowAPlayersFolderLinkToAnotherFileSystemAreInstalledThere) {
  OtherFileSystemFolder disk;
  if (disk.path().empty() || OnSameFileSystem(disk.path(), game.path())) {
    GTEST_SKIP() << "no second file system (/dev/shm) beside the temporary folder";
  }
  PublishGame();
  Publish("data", "maps/c.map", "a new map");
  Install(build.updater, updaterBytes);
  Install("a.pak", Pattern(50000, 1));
  fs::create_directories(disk.path() / "maps");
  WriteFile(disk.path() / "maps" / "b.map", "an older b.map");
  chmod((disk.path() / "maps" / "b.map").c_str(), 0640);
  fs::create_directory_symlink(disk.path() / "maps", game / "maps");
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  const Outcome outcome = Run(server.address());
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_TRUE(fs::is_symlink(game / "maps"));
  EXPECT_EQ(ReadFile(disk.path() / "maps" / "b.map"), Pattern(3000, 2));
  EXPECT_EQ(ReadFile(disk.path() / "maps" / "c.map"), "a new map");
  EXPECT_EQ(fs::status(disk.path() / "maps" / "b.map").permissions(), fs::perms(0640));
  EXPECT_EQ(std::distance(fs::directory_iterator(disk.path() / "maps"), fs::directory_iterator()), 2);
  EXPECT_FALSE(Has("temp.dat"));
  // The next run finds everything current through the link.
  EXPECT_EQ(Run(server.address()).total, 0);
}

}  // namespace
}  // namespace scenarios
