// Several downloads at once: the same requests as one at a time, every file and byte counted once,
// and a name listed in two folders ending as the later one; a listing of 100,000 files.
#include "tests/engine/scenario_fixture.h"

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace scenarios {
namespace {

// One file at a time asks in listing order, with no range and no kept connection; eight at once
// ask for the same files, each once.
TEST_P(EngineScenarios, ParallelRunAsksForTheSameFilesAsOneAtATime) {
  std::string listing = "dir:base,1\n" + build.updater + "," + Md5Of(updaterBytes) + "\n";
  std::vector<std::string> files;
  for (int dir = 0; dir < 3; ++dir) {
    listing += "dir:d" + std::to_string(dir) + ",8\n";
    for (int i = 0; i < 8; ++i) {
      const std::string name = "f" + std::to_string(dir) + "/g" + std::to_string(i % 3) + "/" + std::to_string(i) + ".bin";
      const std::string bytes = Pattern(1000 + 4000 * i, dir * 10 + i);
      PeerFile(name, bytes);
      listing += name + "," + Md5Of(bytes) + "\n";
      files.push_back(name);
    }
  }
  Install(build.updater, updaterBytes);
  std::vector<std::string> ordered;
  for (const char* parallel : {"1", "8"}) {
    SCOPED_TRACE(parallel);
    fs::remove_all(game / "f0");
    fs::remove_all(game / "f1");
    fs::remove_all(game / "f2");
    fs::remove(peerFolder / "requests.log");
    auto peer = StartPeer(listing, {"--log-heads"});
    const Outcome outcome = Run(peerAddress, {"run"}, {{"KESTRUNE_PARALLEL_DOWNLOADS", parallel}});
    EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
    EXPECT_EQ(outcome.total, 24);
    EXPECT_EQ(outcome.done, 24);
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(Installed(files[i]), Pattern(1000 + 4000 * (i % 8), static_cast<int>((i / 8) * 10 + i % 8))) << files[i];
    }
    std::vector<std::string> lines;
    std::istringstream log(PeerLog());
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("  ", 0) == 0) {
        EXPECT_EQ(line.find("Range"), std::string::npos) << line;
        if (std::string(parallel) == "1") {
          EXPECT_EQ(line.find("eep-"), std::string::npos) << line;  // keep-alive
        }
        continue;
      }
      if (line.find("get=1") == std::string::npos) continue;
      // A kept connection speaks HTTP/1.1; the request is the same otherwise.
      lines.push_back(std::regex_replace(line, std::regex(" HTTP/1\\.[01]$"), ""));
      if (std::string(parallel) == "1") {
        EXPECT_NE(line.find(" HTTP/1.0"), std::string::npos) << line;
      }
    }
    ASSERT_EQ(lines.size(), files.size());
    if (ordered.empty()) {
      // Folder by folder as listed, and within a folder by name, as the listing is kept.
      std::vector<std::string> expected = files;
      for (std::size_t dir = 0; dir < 3; ++dir) std::sort(expected.begin() + dir * 8, expected.begin() + dir * 8 + 8);
      for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with("&filename=" + expected[i])) << i << ": " << lines[i];
      }
      ordered = lines;
    } else {
      std::sort(lines.begin(), lines.end());
      std::vector<std::string> sorted = ordered;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(lines, sorted);
    }
    EXPECT_EQ(TemporaryFiles(), "");
  }
}

// A game of a few thousand files in new nested folders, eight at once, from the real server:
// every file in place, and the progress counted every file and byte once.
TEST_P(EngineScenarios, ThousandsOfFilesInNewFoldersArriveEightAtOnce) {
  Publish("base", build.updater, updaterBytes);
  Install(build.updater, updaterBytes);
  constexpr int kFiles = 2000;
  std::int64_t bytes = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "levels/l" + std::to_string(i % 13) + "/s" + std::to_string(i % 7) + "/" + std::to_string(i) + ".dat";
    const std::string content = Pattern(100 + (i * 37) % 3000, i);
    Publish("data", name, content);
    bytes += static_cast<std::int64_t>(content.size());
  }
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  const Outcome outcome = Run(server.address(), {"run"}, {{"KESTRUNE_PARALLEL_DOWNLOADS", "8"}});
  EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(outcome.total, kFiles);
  EXPECT_EQ(outcome.done, kFiles);
  EXPECT_EQ(outcome.bytes, "bytes=" + std::to_string(bytes) + " of=" + std::to_string(bytes) + " known=1 steady=1");
  for (int i = 0; i < kFiles; i += 97) {
    const std::string name = "levels/l" + std::to_string(i % 13) + "/s" + std::to_string(i % 7) + "/" + std::to_string(i) + ".dat";
    EXPECT_EQ(Installed(name), Pattern(100 + (i * 37) % 3000, i)) << name;
  }
  EXPECT_EQ(TemporaryFiles(), "");
}

TEST_P(EngineScenarios, ANameListedInTwoFoldersEndsAsTheLaterOneAtAnyParallelism) {
  // As one file after the other: the later folder's file is the one left in place, and no thread
  // finds its file replaced by another's download.
  Publish("base", build.updater, updaterBytes);
  Install(build.updater, updaterBytes);
  constexpr int kNames = 24;
  for (int i = 0; i < kNames; ++i) {
    Publish("data", "shared/" + std::to_string(i) + ".dat", Pattern(20000 + i, i));
    Publish("more", "shared/" + std::to_string(i) + ".dat", Pattern(30000 + i, 100 + i));
  }
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  for (const char* parallel : {"1", "8"}) {
    fs::remove_all(game / "shared");
    const Outcome outcome = Run(server.address(), {"run"}, {{"KESTRUNE_PARALLEL_DOWNLOADS", parallel}});
    EXPECT_EQ(outcome.result, UPDATE_DONE) << parallel << " at once\n" << outcome.output;
    for (int i = 0; i < kNames; ++i) {
      EXPECT_EQ(Installed("shared/" + std::to_string(i) + ".dat"), Pattern(30000 + i, 100 + i)) << parallel << " at once";
    }
    EXPECT_EQ(TemporaryFiles(), "");
  }
}

// A file found current is dropped from the run as its line arrives, unless an earlier folder's
// outdated line of the same name will change it: whichever folder's version the player has, the
// later folder's file ends in place.
TEST_P(EngineScenarios, ACurrentFileIsDroppedOnlyWhenNoEarlierFolderWillChangeIt) {
  Publish("base", build.updater, updaterBytes);
  Install(build.updater, updaterBytes);
  Publish("data", "shared/x.dat", Pattern(20000, 1));
  Publish("more", "shared/x.dat", Pattern(30000, 2));
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  const struct {
    const char* installed;
    std::string bytes;
    int outdated;
  } rows[] = {
      {"the earlier folder's version", Pattern(20000, 1), 1},
      {"the later folder's version", Pattern(30000, 2), 1},
      {"neither", Pattern(100, 3), 2},
  };
  for (const auto& row : rows) {
    for (const char* parallel : {"1", "8"}) {
      SCOPED_TRACE(std::string(row.installed) + ", " + parallel + " at once");
      fs::remove(game / "digests.dat");
      fs::create_directories(game / "shared");
      Install("shared/x.dat", row.bytes);
      const Outcome outcome = Run(server.address(), {"run"}, {{"KESTRUNE_PARALLEL_DOWNLOADS", parallel}});
      EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
      EXPECT_EQ(outcome.total, row.outdated);
      EXPECT_EQ(Installed("shared/x.dat"), Pattern(30000, 2));
    }
  }
}

// A game of 100,000 files in 100 folders (a listing of about 7 MB) from the real update-server:
// the listing is read whole and the files it finds outdated are installed. The player already has
// all but three, so the run stays short; every other file is digested and found current.
TEST_P(LinuxEngine, AHundredThousandFileListingIsReadAndItsOutdatedFilesInstalled) {
  PublishGame();
  Install(build.updater, updaterBytes);
  Install("a.pak", Pattern(50000, 1));
  fs::create_directories(game / "maps");
  Install("maps/b.map", Pattern(3000, 2));
  constexpr int kFiles = 100000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "levels/s" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".bin";
    const fs::path published = root / "Alpha" / build.platform / "data" / name;
    if (i % 1000 == 0) {
      fs::create_directories(published.parent_path());
      fs::create_directories((game / name).parent_path());
    }
    WriteFile(published, "file " + std::to_string(i));
    if (i % 40000 != 7) WriteFile(game / name, "file " + std::to_string(i));
  }
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  const Outcome outcome = Run(server.address());
  ASSERT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(outcome.total, 3);
  EXPECT_EQ(outcome.done, 3);
  for (const int i : {7, 40007, 80007}) {
    EXPECT_EQ(Installed("levels/s" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".bin"),
              "file " + std::to_string(i));
  }
}

}  // namespace
}  // namespace scenarios
