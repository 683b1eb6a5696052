// Partial downloads: Abort, a cut or a killed run keeps what came with its record, and the rest
// is asked for by a byte range; a partial that cannot be trusted starts again.
#include "tests/engine/scenario_fixture.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/sha256.h"
#include "protocol/extended_listing.h"

namespace scenarios {
namespace {

// Abort keeps the old file, and what came of the new one with its record; the next run asks for
// the rest only.
TEST_P(EngineScenarios, AbortInTheThirdChunkKeepsTheOldFileAndTheNextRunResumes) {
  const std::string content = Pattern(100000, 3);
  const std::string listing = BigFileListing(content);
  Install(build.updater, updaterBytes);
  Install("big.bin", "the old big.bin");
  PeerFile("big.bin", content);
  {
    auto peer = StartPeer(listing, {"--stall-after", "30720"});
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = Run(peerAddress, {"run", "--abort-after", "30720"});
    EXPECT_EQ(outcome.result, UPDATE_ABORTED) << outcome.output;
    EXPECT_EQ(outcome.done, 1);
    EXPECT_EQ(Installed("big.bin"), "the old big.bin");
    // The stalled read gave way to the abort long before any network time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
  ASSERT_TRUE(Has("temp.dat"));
  EXPECT_EQ(Installed("temp.dat"), content.substr(0, 30720));
  EXPECT_NE(Installed("temp.dat.part").find("\nbytes=30720\n"), std::string::npos) << Installed("temp.dat.part");

  fs::remove(peerFolder / "requests.log");
  auto peer = StartPeer(listing);
  const Outcome outcome = Run(peerAddress);
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(Installed("big.bin"), content);
  EXPECT_NE(PeerLog().find("&filename=big.bin HTTP/1.0\nRange: bytes=30720-\n"), std::string::npos) << PeerLog();
  EXPECT_EQ(TemporaryFiles(), "");
}

// A transfer the network cuts is asked for again, for the bytes it lacks.
TEST_P(EngineScenarios, CutTransferIsRetriedForTheRest) {
  const std::string content = Pattern(100000, 3);
  const std::string listing = BigFileListing(content);
  Install(build.updater, updaterBytes);
  PeerFile("big.bin", content);
  auto peer = StartPeer(listing, {"--cut-after", "30000"});
  const Outcome outcome = Run(peerAddress);
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(Installed("big.bin"), content);
  const std::string log = PeerLog();
  const std::string file = "&filename=big.bin HTTP/1.0\n";
  EXPECT_NE(log.find(file + "GET"), std::string::npos) << log;  // the first, without a range
  EXPECT_NE(log.find(file + "Range: bytes=30000-\n"), std::string::npos) << log;
  EXPECT_EQ(outcome.bytes.substr(0, outcome.bytes.find(" known")), "bytes=100000 of=100000") << outcome.output;
  EXPECT_EQ(TemporaryFiles(), "");
}

// A kept partial file whose server answers the range wrongly: each answer ends in the listed
// file, by the requests the row names (R: with the range, W: without it).
TEST_P(EngineScenarios, WrongRangeAnswersEndInTheListedFile) {
  const std::string content = Pattern(100000, 3);
  const std::string listing = BigFileListing(content);
  Install(build.updater, updaterBytes);
  PeerFile("big.bin", content);
  const struct {
    const char* answer;
    const char* requests;
  } rows[] = {
      {"right", "R40000"},
      {"wrong", "R40000 W"},           // 206 of another range: a new request for the whole file
      {"whole", "R40000"},             // 200: the whole file, taken from the same reply
      {"unsatisfiable", "R40000 W"},   // 416
      {"short", "R40000 R70000"},      // cut after half of the rest: retried for what is left
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    Install("big.bin", "the old big.bin");
    PlantPartial(0, "big.bin", Md5Of(content), content.substr(0, 40000));
    fs::remove(peerFolder / "requests.log");
    auto peer = StartPeer(listing, {"--range-answer", row.answer});
    const Outcome outcome = Run(peerAddress);
    EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
    EXPECT_EQ(Installed("big.bin"), content);
    EXPECT_EQ(FileRequests(PeerLog(), "big.bin"), row.requests) << PeerLog();
    EXPECT_EQ(TemporaryFiles(), "");
  }
}

// Partial files that cannot be trusted are removed and their file fetched from byte 0; nothing
// outside the game folder is touched.
TEST_P(EngineScenarios, PartialFilesThatCannotBeTrustedStartAgain) {
  const std::string content = Pattern(100000, 3);
  const std::string extendedLine =
      FormatExtendedFileLine("big.bin", Md5Of(content), content.size(), *Sha256::Of(content));
  const std::string classic = BigFileListing(content);
  const std::string extended = "dir:base,2\n" + build.updater + "," + Md5Of(updaterBytes) + "\n" + extendedLine + "\n";
  Install(build.updater, updaterBytes);
  PeerFile("big.bin", content);
  TempFolder outside;
  const bool links = build.name == "linux";  // Wine follows a Unix link as the file it names
  const struct {
    const char* name;
    std::function<void()> plant;
    const std::string& listing;
  } rows[] = {
      {"garbage record", [&] { PlantPartial(0, "big.bin", Md5Of(content), content.substr(0, 40000));
                               WriteFile(game / "temp.dat.part", "kestrune-partial 1\nname=big.bin\nmd5=zz\n"); }, classic},
      {"record of another file", [&] { PlantPartial(3, "gone.bin", Md5Of(content), content.substr(0, 40000)); }, classic},
      {"record of another digest", [&] { PlantPartial(0, "big.bin", Md5Of("older"), content.substr(0, 40000)); }, classic},
      {"longer than the listed file", [&] { PlantPartial(0, "big.bin", Md5Of(content), content + "more"); }, extended},
      {"shorter than its record", [&] { PlantPartial(0, "big.bin", Md5Of(content), content.substr(0, 40000));
                                        fs::resize_file(game / "temp.dat", 20000); }, classic},
      {"link to a file outside", [&] {
         if (!links) return;
         WriteFile(outside / "theirs", content.substr(0, 40000));
         PlantPartial(0, "big.bin", Md5Of(content), content.substr(0, 40000));
         fs::remove(game / "temp.dat");
         fs::create_symlink(outside / "theirs", game / "temp.dat"); }, classic},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Install("big.bin", "the old big.bin");
    row.plant();
    fs::remove(peerFolder / "requests.log");
    auto peer = StartPeer(row.listing);
    const Outcome outcome = Run(peerAddress);
    EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
    EXPECT_EQ(Installed("big.bin"), content);
    EXPECT_EQ(FileRequests(PeerLog(), "big.bin"), "W") << PeerLog();
    EXPECT_EQ(TemporaryFiles(), "");
  }
  if (links) {
    EXPECT_EQ(ReadFile(outside / "theirs"), content.substr(0, 40000));
  }
}

// A game started through a shell script keeps that script open while it runs: it is in use.
// A run killed mid-file keeps the bytes its record names (refreshed every few MiB); the next run
// asks only for the rest.
TEST_P(LinuxEngine, KilledRunIsResumedFromItsLastRecord) {
  const std::string content = Pattern(20 << 20, 5);
  const std::string listing = "dir:base,2\n" + build.updater + "," + Md5Of(updaterBytes) + "\nhuge.pak," + Md5Of(content) + "\n";
  Install(build.updater, updaterBytes);
  PeerFile("huge.pak", content);
  {
    auto peer = StartPeer(listing, {"--rate", "4000000"});
    Child probe({build.probe.string(), "run"}, {{"KESTRUNE_UPDATE_SERVER", peerAddress}}, game.path(),
                peerFolder / "probe.txt");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Has("temp.dat.part") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(probe.pid(), SIGKILL);
    probe.Wait();
  }
  ASSERT_TRUE(Has("temp.dat.part"));
  std::smatch match;
  const std::string record = Installed("temp.dat.part");
  ASSERT_TRUE(std::regex_search(record, match, std::regex("\nbytes=(\\d+)\n"))) << record;
  const std::size_t kept = std::stoul(match[1]);
  EXPECT_GE(kept, 8u << 20);
  EXPECT_LT(kept, content.size());
  EXPECT_GE(fs::file_size(game / "temp.dat"), kept);

  fs::remove(peerFolder / "requests.log");
  auto peer = StartPeer(listing);
  const Outcome outcome = Run(peerAddress);
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_TRUE(Installed("huge.pak") == content);
  EXPECT_EQ(FileRequests(PeerLog(), "huge.pak"), "R" + std::to_string(kept)) << PeerLog();
  EXPECT_EQ(TemporaryFiles(), "");
}

// A line that keeps dropping: after its retries the run ends with code 5, and what came through
// stays with its record, so the next run asks only for the rest.
TEST_P(LinuxEngine, TransferCutMoreOftenThanRetriedIsResumedByTheNextRun) {
  const std::string content = Pattern(100000, 4);
  const std::string listing = BigFileListing(content);
  Install(build.updater, updaterBytes);
  Install("big.bin", "the old big.bin");
  PeerFile("big.bin", content);
  {
    auto peer = StartPeer(listing, {"--cut-after", "10000", "--cut-always"});
    const Outcome outcome = Run(peerAddress);
    EXPECT_EQ(outcome.result, UPDATE_NO_CONNECTION) << outcome.output;
    // The first request and its three retries, each for the bytes the last one lacked.
    EXPECT_EQ(FileRequests(PeerLog(), "big.bin"), "W R10000 R20000 R30000") << PeerLog();
  }
  EXPECT_EQ(Installed("big.bin"), "the old big.bin");
  ASSERT_TRUE(Has("temp.dat.part"));
  EXPECT_EQ(fs::file_size(game / "temp.dat"), 40000u);

  fs::remove(peerFolder / "requests.log");
  auto peer = StartPeer(listing);
  const Outcome outcome = Run(peerAddress);
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(Installed("big.bin"), content);
  EXPECT_EQ(FileRequests(PeerLog(), "big.bin"), "R40000") << PeerLog();
  EXPECT_EQ(TemporaryFiles(), "");
}

}  // namespace
// A listing cut part way is asked for again, and the run goes on as if it had come whole.
TEST_P(EngineScenarios, CutListingIsAskedForAgain) {
  const std::string content = Pattern(100000, 3);
  const std::string listing = BigFileListing(content);
  Install(build.updater, updaterBytes);
  PeerFile("big.bin", content);
  auto peer = StartPeer(listing, {"--listing-cut-after", std::to_string(listing.size() / 2)});
  const Outcome outcome = Run(peerAddress);
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(Installed("big.bin"), content);
  const std::string log = PeerLog();
  std::istringstream lines(log);
  std::size_t listingRequests = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("GET ") && line.find("filename=") == std::string::npos && line.find("get=") == std::string::npos) {
      ++listingRequests;
    }
  }
  EXPECT_EQ(listingRequests, 2u) << log;
}

}  // namespace scenarios
