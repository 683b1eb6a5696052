// Whole runs: what a current or outdated game comes to, and how the replies and failures of a
// server end a run; the game in use ends it before any request.
#include "tests/engine/scenario_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/slow_phases.h"

namespace scenarios {
namespace {

TEST_P(EngineScenarios, CurrentGameDownloadsNothing) {
  PublishGame();
  Install(build.updater, updaterBytes);
  Install("a.pak", Pattern(50000, 1));
  fs::create_directories(game / "maps");
  Install("maps/b.map", Pattern(3000, 2));
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  const Outcome outcome = Run(server.address());
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(outcome.total, 0);
  EXPECT_EQ(outcome.done, 0);  // no download was even attempted
}

TEST_P(EngineScenarios, MissingAndOutdatedFilesAreFetchedWhole) {
  PublishGame();
  Install(build.updater, updaterBytes);
  Install("a.pak", "an older a.pak");
  fs::create_directories(game / "maps");  // folders are never created by the engine
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  const Outcome outcome = Run(server.address());
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(outcome.total, 2);
  EXPECT_EQ(outcome.done, 2);
  // Both sizes came with their files; the bytes only grew.
  EXPECT_EQ(outcome.bytes, "bytes=53000 of=53000 known=1 steady=1");
  EXPECT_EQ(Installed("a.pak"), Pattern(50000, 1));
  EXPECT_EQ(Installed("maps/b.map"), Pattern(3000, 2));
  EXPECT_FALSE(Has("temp.dat"));
}

TEST_P(EngineScenarios, FolderOfANewFileIsCreatedAndAFileInItsWayFailsThatFile) {
  PublishGame();
  Publish("data", "levels/deep/c.lvl", "level");
  Install(build.updater, updaterBytes);
  Install("a.pak", Pattern(50000, 1));
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  const Outcome created = Run(server.address());
  EXPECT_EQ(created.result, UPDATE_DONE) << created.output;
  EXPECT_EQ(Installed("maps/b.map"), Pattern(3000, 2));
  EXPECT_EQ(Installed("levels/deep/c.lvl"), "level");

  // A file where a folder of the listing belongs is the player's: it stays, and the run fails.
  fs::remove_all(game / "levels");
  Install("levels", "a file of the player");
  EXPECT_EQ(Run(server.address()).result, UPDATE_FAILED);
  EXPECT_EQ(Installed("levels"), "a file of the player");
  EXPECT_FALSE(Has("temp.dat"));
}

TEST_P(EngineScenarios, ServerDownEndsWithNoConnection) {
  PublishGame();
  EXPECT_EQ(Run("127.0.0.1:1").result, UPDATE_NO_CONNECTION);
}

TEST_P(EngineScenarios, StaleStagedFilesGoBeforeTheSettingsAreRead) {
  Install(build.updater2, "stale");
  Install("Settings2.dat", "stale");
  fs::remove(game / "Settings.dat");
  EXPECT_EQ(Run("127.0.0.1:1").result, UPDATE_FAILED);  // no settings: failed before any request
  EXPECT_FALSE(Has(build.updater2));
  EXPECT_FALSE(Has("Settings2.dat"));
}

TEST_P(EngineScenarios, PageInPlaceOfAFileNeverReplacesIt) {
  const std::string listing = "dir:base,3\n" + build.updater + "," + Md5Of(updaterBytes) +
                              "\ngone.bin," + Md5Of("the real content") + "\nnew.bin," +
                              Md5Of("more real content") + "\n";
  Install(build.updater, updaterBytes);
  Install("gone.bin", "the old content");
  // A portal's page, answered 200, in place of each file.
  PeerFile("gone.bin", "<html><body>Please log in</body></html>");
  PeerFile("new.bin", "<html><body>Please log in</body></html>");
  auto peer = StartPeer(listing);
  // The server cannot be used now: the installed game stays whole and may start offline.
  const Outcome outcome = Run(peerAddress);
  EXPECT_EQ(outcome.result, UPDATE_NO_CONNECTION) << outcome.output;
  EXPECT_EQ(Installed("gone.bin"), "the old content");
  EXPECT_FALSE(Has("new.bin"));
  EXPECT_FALSE(Has("temp.dat"));
}

// A file whose bytes from the server are not the listed ones, because the publisher switched
// releases after the listing was read: the run reads the listing once more and goes on with the
// new release. When the listing read again still names the file as before, the server's bytes
// were wrong on their way: the run ends as the server cannot be used now, telling which listed
// files are missing.
TEST_P(EngineScenarios, AFileChangedSinceTheListingMakesTheRunReadItAgain) {
  const std::string before = Pattern(40000, 4);
  const std::string after = Pattern(50000, 5);
  Install(build.updater, updaterBytes);
  PeerFile("big.bin", after);
  WriteFile(peerFolder / "next-listing.txt", BigFileListing(after));
  for (const bool switched : {true, false}) {
    SCOPED_TRACE(switched ? "release switched" : "same release");
    fs::remove(peerFolder / "requests.log");
    fs::remove(game / "big.bin");
    std::vector<std::string> args;
    if (switched) args = {"--next-listing", (peerFolder / "next-listing.txt").string()};
    auto peer = StartPeer(BigFileListing(before), args);
    const Outcome outcome = Run(peerAddress, {"run"}, {{"KESTRUNE_PARALLEL_DOWNLOADS", "1"}});
    const std::string log = PeerLog();
    std::size_t listings = 0;
    for (std::size_t at = 0; (at = log.find("GET /web/update.php?game=", at)) != std::string::npos; ++at) ++listings;
    EXPECT_EQ(listings, 2u) << log;  // read once more, and only once
    if (switched) {
      EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
      EXPECT_EQ(FileRequests(log, "big.bin"), "W W");
      EXPECT_EQ(Installed("big.bin"), after);
      EXPECT_EQ(outcome.missing, "");
    } else {
      EXPECT_EQ(outcome.result, UPDATE_NO_CONNECTION) << outcome.output;
      EXPECT_EQ(FileRequests(log, "big.bin"), "W");
      EXPECT_FALSE(Has("big.bin"));
      EXPECT_EQ(outcome.missing, "1 big.bin");
    }
    EXPECT_EQ(TemporaryFiles(), "");
  }
}

// A reply whose status is not 2xx is never taken as the listing or as a file: a file the server
// does not have means the listing and the server disagree (failed); a server error, or a listing
// without any directory (a portal's page), is a server that cannot be used now (no connection).
TEST_P(EngineScenarios, ErrorRepliesAreNeverTakenAsTheListingOrAFile) {
  struct Row {
    const char* name;
    std::vector<std::string> peerArgs;
    std::string listing;  // empty: the usual one
    int result;
  };
  const std::string usual = "dir:base,2\n" + build.updater + "," + Md5Of(updaterBytes) +
                            "\ngone.bin," + Md5Of("the real content") + "\n";
  const Row rows[] = {
      {"file answered 404", {}, "", UPDATE_FAILED},
      {"file answered 503", {"--file-status", "503"}, "", UPDATE_NO_CONNECTION},
      {"file answered 500", {"--file-status", "500"}, "", UPDATE_NO_CONNECTION},
      {"listing answered 503", {"--listing-status", "503"}, "", UPDATE_NO_CONNECTION},
      {"listing answered 404", {"--listing-status", "404"}, "", UPDATE_FAILED},
      {"listing that is a portal's page", {}, "<html><body>Please log in</body></html>\n", UPDATE_NO_CONNECTION},
      {"listing with a directory that breaks the rules", {}, "dir:base,3\nx.bin,0123\n", UPDATE_FAILED},
  };
  Install(build.updater, updaterBytes);
  Install("gone.bin", "the old gone.bin");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = StartPeer(row.listing.empty() ? usual : row.listing, row.peerArgs);
    const Outcome outcome = Run(peerAddress);
    EXPECT_EQ(outcome.result, row.result) << outcome.output;
    EXPECT_EQ(Installed("gone.bin"), "the old gone.bin");
    EXPECT_FALSE(Has("temp.dat"));
  }
}

// A server that keeps one phase alive with a trickle, or never takes the connection: the run
// ends by the connect limit, the header deadline or the rate floor (code 5), and Abort ends it
// in that phase (code 2); either way the old file is kept. The limits are
// shortened through their knobs so that each case takes seconds.
TEST_P(EngineScenarios, TrickleEndsByItsLimitAndAbortEndsItInEveryPhase) {
  const std::vector<testsupport::SlowPhase> phases = testsupport::SlowPhases();
  const std::string content = Pattern(100000, 3);
  const std::string listing = BigFileListing(content);
  Install(build.updater, updaterBytes);
  Install("big.bin", "the old big.bin");
  PeerFile("big.bin", content);
  for (const testsupport::SlowPhase& phase : phases) {
    for (const bool abort : {false, true}) {
      SCOPED_TRACE(std::string(phase.name) + (abort ? ", aborted" : ", by the limit"));
      fs::remove(peerFolder / "requests.log");
      auto peer = StartPeer(listing, phase.peerArgs);
      std::vector<std::string> argv = build.prefix;
      argv.insert(argv.end(), {build.probe.string(), "run", "--abort-file", "abort.now"});
      Child probe(argv,
                  {{"KESTRUNE_UPDATE_SERVER", peerAddress},
                   {"KESTRUNE_CONNECT_SECONDS", "2"},
                   {"KESTRUNE_HEADER_SECONDS", "2"},
                   {"KESTRUNE_STALL_SECONDS", "2"}},
                  game.path(), peerFolder / "probe.txt");
      if (abort) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (PeerLog().find(phase.logged) == std::string::npos && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Let the request settle into its wait (for connecting: let the probe start and connect).
        std::this_thread::sleep_for(std::chrono::milliseconds(*phase.logged ? 300 : 1500));
        WriteFile(game / "abort.now", "");
      }
      const std::optional<int> code = probe.Wait(std::chrono::seconds(30));
      EXPECT_EQ(code, abort ? UPDATE_ABORTED : UPDATE_NO_CONNECTION) << ReadFile(peerFolder / "probe.txt");
      // Whether aborted or given up after its retries, a download keeps what it had only with its
      // record, for the next run to ask for the rest.
      EXPECT_EQ(Has("temp.dat"), Has("temp.dat.part"));
      for (const char* name : {"temp.dat", "temp.dat.part"}) fs::remove(game / name);
      EXPECT_EQ(Installed("big.bin"), "the old big.bin");
      fs::remove(game / "abort.now");
    }
  }
}

// Our client reads listings past the 10240 bytes of earlier ones, up to its cap of 64 MiB; a
// longer body ends the run with code 0, before anything is fetched.
TEST_P(EngineScenarios, ListingsAreReadUpToTheCapAndNotPastIt) {
  Install(build.updater, updaterBytes);
  const std::string entries = "dir:base,1\n" + build.updater + "," + Md5Of(updaterBytes) + "\n";
  // Text before the first header, in lines of 200 bytes (a line past 255 would end the reading).
  const auto padded = [&](std::size_t size) {
    std::string body;
    body.reserve(size);
    while (body.size() + entries.size() + 200 < size) body += std::string(199, '#') + "\n";
    body += std::string(size - entries.size() - body.size() - 1, '#') + "\n";
    return body + entries;
  };
  const std::size_t cap = std::size_t{64} << 20;
  const std::pair<std::size_t, int> rows[] = {
      {10240, UPDATE_DONE}, {10241, UPDATE_DONE}, {cap, UPDATE_DONE}, {cap + 1, UPDATE_FAILED}};
  for (const auto& [size, code] : rows) {
    SCOPED_TRACE(size);
    const std::string body = padded(size);
    ASSERT_EQ(body.size(), size);
    auto peer = StartPeer(body);
    const Outcome outcome = Run(peerAddress, {"run"}, {{"KESTRUNE_LOG", (peerFolder / "run.log").string()}});
    EXPECT_EQ(outcome.result, code) << ReadFile(peerFolder / "run.log");
    EXPECT_EQ(Installed(build.updater), updaterBytes);
  }
}

TEST_P(LinuxEngine, RunningGameEndsTheRunBeforeAnyRequest) {
  Install("Game.exe", "game");
  Install(build.updater, updaterBytes);
  auto peer = StartPeer("dir:base,1\n" + build.updater + "," + Md5Of(updaterBytes) + "\n");
  const int fd = open((game / "Game.exe").c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // the way a running game holds its file
  const Outcome outcome = Run(peerAddress);
  close(fd);
  EXPECT_EQ(outcome.result, UPDATE_GAME_RUNNING);
  EXPECT_EQ(PeerLog(), "");
}

TEST_P(LinuxEngine, RunningShellScriptGameEndsTheRunAsInUse) {
  Install("Game.exe", "#!/bin/sh\nsleep 30\n");
  chmod((game / "Game.exe").c_str(), 0755);
  Install(build.updater, updaterBytes);
  auto peer = StartPeer("dir:base,1\n" + build.updater + "," + Md5Of(updaterBytes) + "\n");
  BackgroundProgram running({"/bin/sh", (game / "Game.exe").string()}, game.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Outcome outcome = Run(peerAddress);
  EXPECT_EQ(outcome.result, UPDATE_GAME_RUNNING) << outcome.output;
  EXPECT_EQ(PeerLog(), "");
  kill(running.pid(), SIGKILL);
}

}  // namespace
}  // namespace scenarios
