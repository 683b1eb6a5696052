// The Updater's own update: staging a new Updater with its settings during a run, and the
// replacement in a process of its own.
#include "tests/engine/scenario_fixture.h"

#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace scenarios {
namespace {

TEST_P(EngineScenarios, NewUpdaterIsStagedAndNothingElseIsTouched) {
  PublishGame();
  Install(build.updater, "the old updater");
  Install("a.pak", "an older a.pak");
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  const Outcome outcome = Run(server.address());
  EXPECT_EQ(outcome.result, UPDATE_STAGED) << outcome.output;
  EXPECT_EQ(outcome.total, 2);
  EXPECT_EQ(outcome.done, 2);
  // The listed sizes of the game's other outdated files are not in this run's total.
  EXPECT_EQ(outcome.bytes, "bytes=" + std::to_string(updaterBytes.size() + settings.size()) + " of=" +
                               std::to_string(updaterBytes.size() + settings.size()) + " known=1 steady=1");
  EXPECT_EQ(Installed(build.updater2), updaterBytes);
  EXPECT_EQ(Installed("Settings2.dat"), settings);
  EXPECT_EQ(Installed(build.updater), "the old updater");
  EXPECT_EQ(Installed("a.pak"), "an older a.pak");
}

TEST_P(EngineScenarios, StagedCopyThatFailsItsDigestIsRemoved) {
  const std::string listing = "dir:base,2\n" + build.updater + "," + Md5Of("what the listing promises") +
                              "\nSettings.dat," + Md5Of(settings) + "\n";
  Install(build.updater, "the old updater");
  PeerFile(build.updater, "something else");
  PeerFile("Settings.dat", settings);
  auto peer = StartPeer(listing);
  EXPECT_EQ(Run(peerAddress).result, UPDATE_NO_CONNECTION);  // not the listed bytes: the server cannot be used now
  EXPECT_FALSE(Has(build.updater2));
  EXPECT_FALSE(Has("Settings2.dat"));
  EXPECT_EQ(Installed(build.updater), "the old updater");
}

// Lowercase the Updater's name byte by byte for the listing entry; the cast to unsigned char keeps
// std::tolower defined for bytes above 127.
TEST_P(EngineScenarios, UpdaterEntryInAnotherCaseIsFoundAndAskedForInOurs) {
  std::string lower = build.updater;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string listing = "dir:base,2\n" + lower + "," + Md5Of(updaterBytes) + "\nSettings.dat," + Md5Of(settings) + "\n";
  Install(build.updater, "the old updater");
  PeerFile(build.updater, updaterBytes);
  PeerFile("Settings.dat", settings);
  auto peer = StartPeer(listing);
  EXPECT_EQ(Run(peerAddress).result, UPDATE_STAGED);
  // The request must name the file in the build's own case; the space after the name ends the
  // match, so a longer name that starts with it would not pass.
  EXPECT_NE(PeerLog().find("&filename=" + build.updater + " "), std::string::npos) << PeerLog();
}

TEST_P(LinuxEngine, ReplacementWaitsForTheOldUpdaterToEnd) {
  // The old Updater is still running (a copy of sleep) when the replacement starts.
  fs::copy_file("/bin/sleep", game / "Updater");
  Install("Updater2", "#!/bin/sh\necho new updater\n");
  Install("Settings2.dat", "game=Beta\ngame_exe=Game.exe\n");
  // This copy of sleep runs for 1.2 seconds, and the 100 ms pause lets it start before the
  // replacement begins.
  BackgroundProgram oldUpdater({(game / "Updater").string(), "1.2"}, game.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // No server address is passed: the replace step works only on the staged files in the game
  // folder.
  const Outcome outcome = Run("", {"replace"});
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(Installed("Updater"), "#!/bin/sh\necho new updater\n");
  EXPECT_EQ(Installed("Settings.dat"), "game=Beta\ngame_exe=Game.exe\n");
  EXPECT_TRUE(Has("Updater2"));  // left for the next run to remove
  EXPECT_TRUE(Has("Settings2.dat"));
  // The new Updater must come out executable by its owner.
  EXPECT_EQ(fs::status(game / "Updater").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// The replacement is killed at 0, 4, … 60 ms, 16 points in all; files of 6 << 20 = 6291456 bytes
// are large enough that a kill can fall during the copy.
TEST_P(LinuxEngine, KilledReplacementAlwaysLeavesAWholeUpdaterAndSettings) {
  const std::string oldUpdater = Pattern(6 << 20, 4);
  const std::string newUpdater = Pattern(6 << 20, 5);
  const std::string newSettings = "game=Beta\ngame_exe=Game.exe\n";
  for (int delayMs = 0; delayMs <= 60; delayMs += 4) {
    SCOPED_TRACE(delayMs);
    // All four files are written again each round, since a replacement that finished in the
    // previous round has changed them.
    Install("Updater", oldUpdater);
    Install("Settings.dat", settings);
    Install("Updater2", newUpdater);
    Install("Settings2.dat", newSettings);
    {
      BackgroundProgram replacer({build.probe.string(), "replace"}, game.path());
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      kill(replacer.pid(), SIGKILL);
    }
    const std::string updater = Installed("Updater");
    const std::string settingsNow = Installed("Settings.dat");
    // Only one whole version or the other passes; a mix of both or a cut file fails.
    EXPECT_TRUE(updater == oldUpdater || updater == newUpdater);
    EXPECT_TRUE(settingsNow == settings || settingsNow == newSettings);
  }
}

}  // namespace
}  // namespace scenarios
