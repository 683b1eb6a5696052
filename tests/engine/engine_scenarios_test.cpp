// Whole update runs of the engine in temp folders, against the real update-server on loopback (or
// a scripted server where the real one cannot misbehave), for the Linux build and for the Windows
// build under Wine. Each run is a separate EngineProbe process in the game folder.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/fd_posix.h"
#include "data/base64.h"
#include "data/ed25519.h"
#include "data/md5.h"
#include "data/sha256.h"
#include "engine/digest_record.h"
#include "protocol/extended_listing.h"
#include "tests/support/digest_fixtures.h"
#include "tests/support/host_process.h"
#include "tests/support/slow_phases.h"
#include "tests/support/test_support.h"
#include "protocol/extended_listing.h"
#include "protocol/signed_listing.h"

namespace fs = std::filesystem;
using namespace testsupport;

using testsupport::Md5Of;

namespace {

struct Build {
  std::string name;
  fs::path probe;
  std::vector<std::string> prefix;  // Wine for the Windows build
  std::string platform;             // the platform value the build sends
  std::string updater;              // the Updater's file name on that platform
  std::string updater2;
};

Build LinuxBuild() { return {"linux", TestProgramFolder() / "EngineProbe", {}, "Linux", "Updater", "Updater2"}; }

// The Windows builds under Wine: `variable` names the build's tests folder, `platform` the value
// that build sends.
Build WindowsBuild(const std::string& name, const char* variable, const std::string& platform) {
  const auto folder = GetEnvironment(variable);
  return {name, folder ? fs::path(*folder) / "EngineProbe.exe" : fs::path(), WineCommand(), platform,
          "Updater.exe", "Updater2.exe"};
}

// The files read in a folder and its subfolders while the watch lasts, whoever reads them (Wine
// included): the kernel reports every read, with no help from the reader.
class ReadWatch {
 public:
  explicit ReadWatch(const fs::path& folder) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    Add(folder, "");
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_directory()) Add(entry.path(), fs::relative(entry.path(), folder).generic_string() + "/");
    }
  }
  bool ok() const { return m_fd.Valid() && !m_prefixes.empty(); }
  // Names of the files read so far, relative to the folder; folders listed are not counted.
  std::set<std::string> Reads() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t count = read(m_fd.Get(), buffer, sizeof(buffer));
      if (count <= 0) break;
      for (ssize_t at = 0; at < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const bool file = event->len > 0 && (event->mask & IN_ISDIR) == 0;
        if (file && m_prefixes.count(event->wd)) m_reads.insert(m_prefixes[event->wd] + event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return m_reads;
  }

 private:
  void Add(const fs::path& folder, const std::string& prefix) {
    const int wd = inotify_add_watch(m_fd.Get(), folder.c_str(), IN_ACCESS);
    if (wd >= 0) m_prefixes[wd] = prefix;
  }
  UniqueFd m_fd;
  std::map<int, std::string> m_prefixes;  // watch -> folder's name relative to the watched one
  std::set<std::string> m_reads;
};

struct Outcome {
  int result = -1;
  int total = -1;
  int done = -1;
  std::string fault;  // the local cause the run names, if any
  std::string bytes;  // "bytes=B of=T known=K steady=S" as the probe printed it
  std::string output;
};

class EngineScenarios : public testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    build = GetParam();
    if (build.probe.empty() || !fs::exists(build.probe)) GTEST_SKIP() << "no " << build.name << " build of EngineProbe";
    WriteFile(game / "Settings.dat", settings);
  }

  // A file of the game as the publisher serves it.
  void Publish(const std::string& dir, const std::string& name, const std::string& bytes) {
    const fs::path path = root / "Alpha" / build.platform / dir / name;
    fs::create_directories(path.parent_path());
    WriteFile(path, bytes);
  }
  // A file as the player has it.
  void Install(const std::string& name, const std::string& bytes) { WriteFile(game / name, bytes); }
  std::string Installed(const std::string& name) { return ReadFile(game / name); }
  bool Has(const std::string& name) { return fs::exists(game / name); }

  Outcome Run(const std::string& address, const std::vector<std::string>& args = {"run"},
              std::map<std::string, std::string> environment = {}) {
    std::vector<std::string> argv = build.prefix;
    argv.push_back(build.probe.string());
    argv.insert(argv.end(), args.begin(), args.end());
    environment["KESTRUNE_UPDATE_SERVER"] = address;
    const ProgramRun run = RunProgramToEnd(argv, game.path(), environment);
    Outcome outcome;
    outcome.output = run.output;
    std::smatch match;
    if (std::regex_search(run.output, match, std::regex(R"(result=(\d+)(?: total=(-?\d+) done=(-?\d+))?)"))) {
      outcome.result = std::stoi(match[1]);
      if (match[2].matched) {
        outcome.total = std::stoi(match[2]);
        outcome.done = std::stoi(match[3]);
      }
      const auto at = run.output.find(" bytes=");
      if (at != std::string::npos) {
        outcome.bytes = run.output.substr(at + 1, run.output.find('\n', at) - at - 1);
        if (!outcome.bytes.empty() && outcome.bytes.back() == '\r') outcome.bytes.pop_back();  // Windows' line end
      }
    }
    if (std::regex_search(run.output, match, std::regex("fault=([^\n]*)"))) outcome.fault = match[1];
    return outcome;
  }

  // A scripted server answering the listing with `listing` and files from `files/`.
  std::unique_ptr<BackgroundProgram> StartPeer(const std::string& listing, std::vector<std::string> extra = {}) {
    WriteFile(peerFolder / "listing.txt", listing);
    fs::create_directories(peerFolder / "files");
    std::vector<std::string> argv = {"python3", (SourceFolder() / "tests/engine/game_peer.py").string(),
                                     "--listing", (peerFolder / "listing.txt").string(),
                                     "--files", (peerFolder / "files").string(),
                                     "--log", (peerFolder / "requests.log").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<BackgroundProgram>(argv);
    if (auto line = peer->WaitForLine("listening on")) peerAddress = AddressFromListeningLine(*line);
    return peer;
  }
  void PeerFile(const std::string& name, const std::string& bytes) {
    fs::create_directories((peerFolder / "files" / name).parent_path());
    WriteFile(peerFolder / "files" / name, bytes);
  }
  std::string PeerLog() { return fs::exists(peerFolder / "requests.log") ? ReadFile(peerFolder / "requests.log") : ""; }

  // The start of a download kept in download slot `slot`, with the record a stopped run leaves.
  void PlantPartial(int slot, const std::string& name, const std::string& md5, const std::string& bytes) {
    const std::string temp = slot == 0 ? "temp.dat" : "temp" + std::to_string(slot) + ".dat";
    WriteFile(game / temp, bytes);
    WriteFile(game / (temp + ".part"), "kestrune-partial 1\nname=" + name + "\nmd5=" + md5 +
                                           "\nbytes=" + std::to_string(bytes.size()) + "\nvalidator=\n");
  }
  // Our temporary files left in the game folder, by name; "" when there are none.
  std::string TemporaryFiles() {
    std::string found;
    for (const auto& entry : fs::directory_iterator(game.path())) {
      const std::string name = entry.path().filename().string();
      if (std::regex_match(name, std::regex(R"(temp\d*\.dat.*)"))) found += (found.empty() ? "" : " ") + name;
    }
    return found;
  }
  // The requests for `file` in a peer log: "R<first byte>" with a range, "W" for the whole file.
  static std::string FileRequests(const std::string& log, const std::string& file) {
    std::string requests;
    std::istringstream lines(log);
    std::string line;
    bool pending = false;
    const auto flush = [&](const std::string& kind) {
      if (pending) requests += (requests.empty() ? "" : " ") + kind;
      pending = false;
    };
    while (std::getline(lines, line)) {
      if (line.rfind("Range: bytes=", 0) == 0) {
        flush("R" + line.substr(13, line.size() - 14));
        continue;
      }
      flush("W");
      pending = line.find("&filename=" + file + " ") != std::string::npos;
    }
    flush("W");
    return requests;
  }

  // The usual installation: an Updater, the settings and two game files.
  void PublishGame() {
    Publish("base", build.updater, updaterBytes);
    Publish("base", "Settings.dat", settings);
    Publish("data", "a.pak", Pattern(50000, 1));
    Publish("data", "maps/b.map", Pattern(3000, 2));
  }

  // A listing of the Updater and one more file, big.bin, with `content`.
  std::string BigFileListing(const std::string& content) const {
    return "dir:base,2\n" + build.updater + "," + Md5Of(updaterBytes) + "\nbig.bin," + Md5Of(content) + "\n";
  }

  Build build;
  TempFolder root;
  TempFolder game;
  TempFolder peerFolder;
  std::string peerAddress;
  const std::string settings = "game=Alpha\ngame_exe=Game.exe\n";
  const std::string updaterBytes = Pattern(70000, 9);
};

TEST_P(EngineScenarios, CurrentGameDownloadsNothing) {
  PublishGame();
  Install(build.updater, updaterBytes);
  Install("a.pak", Pattern(50000, 1));
  fs::create_directories(game / "maps");
  Install("maps/b.map", Pattern(3000, 2));
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  const Outcome outcome = Run(server.address());
  EXPECT_EQ(outcome.result, 1) << outcome.output;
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
  EXPECT_EQ(outcome.result, 1) << outcome.output;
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
  EXPECT_EQ(created.result, 1) << created.output;
  EXPECT_EQ(Installed("maps/b.map"), Pattern(3000, 2));
  EXPECT_EQ(Installed("levels/deep/c.lvl"), "level");

  // A file where a folder of the listing belongs is the player's: it stays, and the run fails.
  fs::remove_all(game / "levels");
  Install("levels", "a file of the player");
  EXPECT_EQ(Run(server.address()).result, 0);
  EXPECT_EQ(Installed("levels"), "a file of the player");
  EXPECT_FALSE(Has("temp.dat"));
}

TEST_P(EngineScenarios, NewUpdaterIsStagedAndNothingElseIsTouched) {
  PublishGame();
  Install(build.updater, "the old updater");
  Install("a.pak", "an older a.pak");
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());

  const Outcome outcome = Run(server.address());
  EXPECT_EQ(outcome.result, 3) << outcome.output;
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

TEST_P(EngineScenarios, ServerDownEndsWithNoConnection) {
  PublishGame();
  EXPECT_EQ(Run("127.0.0.1:1").result, 5);
}

TEST_P(EngineScenarios, StaleStagedFilesGoBeforeTheSettingsAreRead) {
  Install(build.updater2, "stale");
  Install("Settings2.dat", "stale");
  fs::remove(game / "Settings.dat");
  EXPECT_EQ(Run("127.0.0.1:1").result, 0);  // no settings: failed before any request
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
  EXPECT_EQ(outcome.result, 5) << outcome.output;
  EXPECT_EQ(Installed("gone.bin"), "the old content");
  EXPECT_FALSE(Has("new.bin"));
  EXPECT_FALSE(Has("temp.dat"));
}

// A reply whose status is not 2xx is never taken as the listing or as a file: a file the server
// does not have means the listing and the server disagree (0); a server error, or a listing
// without any directory (a portal's page), is a server that cannot be used now (5).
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
      {"file answered 404", {}, "", 0},
      {"file answered 503", {"--file-status", "503"}, "", 5},
      {"file answered 500", {"--file-status", "500"}, "", 5},
      {"listing answered 503", {"--listing-status", "503"}, "", 5},
      {"listing answered 404", {"--listing-status", "404"}, "", 0},
      {"listing that is a portal's page", {}, "<html><body>Please log in</body></html>\n", 5},
      {"listing with a directory that breaks the rules", {}, "dir:base,3\nx.bin,0123\n", 0},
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
    EXPECT_EQ(outcome.result, 2) << outcome.output;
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
  EXPECT_EQ(outcome.result, 1) << outcome.output;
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
  EXPECT_EQ(outcome.result, 1) << outcome.output;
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
    EXPECT_EQ(outcome.result, 1) << outcome.output;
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
    EXPECT_EQ(outcome.result, 1) << outcome.output;
    EXPECT_EQ(Installed("big.bin"), content);
    EXPECT_EQ(FileRequests(PeerLog(), "big.bin"), "W") << PeerLog();
    EXPECT_EQ(TemporaryFiles(), "");
  }
  if (links) {
    EXPECT_EQ(ReadFile(outside / "theirs"), content.substr(0, 40000));
  }
}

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
    EXPECT_EQ(outcome.result, 1) << outcome.output;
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
  EXPECT_EQ(outcome.result, 1) << outcome.output;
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
    EXPECT_EQ(outcome.result, 1) << parallel << " at once\n" << outcome.output;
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
      EXPECT_EQ(outcome.result, 1) << outcome.output;
      EXPECT_EQ(outcome.total, row.outdated);
      EXPECT_EQ(Installed("shared/x.dat"), Pattern(30000, 2));
    }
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
      EXPECT_EQ(code, abort ? 2 : 5) << ReadFile(peerFolder / "probe.txt");
      // Whether aborted or given up after its retries, a download keeps what it had only with its
      // record, for the next run to ask for the rest.
      EXPECT_EQ(Has("temp.dat"), Has("temp.dat.part"));
      for (const char* name : {"temp.dat", "temp.dat.part"}) fs::remove(game / name);
      EXPECT_EQ(Installed("big.bin"), "the old big.bin");
      fs::remove(game / "abort.now");
    }
  }
}

TEST_P(EngineScenarios, StagedCopyThatFailsItsDigestIsRemoved) {
  const std::string listing = "dir:base,2\n" + build.updater + "," + Md5Of("what the listing promises") +
                              "\nSettings.dat," + Md5Of(settings) + "\n";
  Install(build.updater, "the old updater");
  PeerFile(build.updater, "something else");
  PeerFile("Settings.dat", settings);
  auto peer = StartPeer(listing);
  EXPECT_EQ(Run(peerAddress).result, 5);  // not the listed bytes: the server cannot be used now
  EXPECT_FALSE(Has(build.updater2));
  EXPECT_FALSE(Has("Settings2.dat"));
  EXPECT_EQ(Installed(build.updater), "the old updater");
}

TEST_P(EngineScenarios, UpdaterEntryInAnotherCaseIsFoundAndAskedForInOurs) {
  std::string lower = build.updater;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string listing = "dir:base,2\n" + lower + "," + Md5Of(updaterBytes) + "\nSettings.dat," + Md5Of(settings) + "\n";
  Install(build.updater, "the old updater");
  PeerFile(build.updater, updaterBytes);
  PeerFile("Settings.dat", settings);
  auto peer = StartPeer(listing);
  EXPECT_EQ(Run(peerAddress).result, 3);
  EXPECT_NE(PeerLog().find("&filename=" + build.updater + " "), std::string::npos) << PeerLog();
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
  const std::pair<std::size_t, int> rows[] = {{10240, 1}, {10241, 1}, {cap, 1}, {cap + 1, 0}};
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

// The run learns every digest and records it in the game folder; with that record in place a
// launch with nothing to do reads no file of the game but its settings.
TEST_P(EngineScenarios, NoOpRunWithTheRecordReadsNoGameFile) {
  PublishGame();
  Install(build.updater, updaterBytes);
  fs::create_directories(game / "maps");
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  const Outcome install = Run(server.address());  // a.pak and maps/b.map are downloaded
  ASSERT_EQ(install.result, 1) << install.output;
  ASSERT_EQ(install.done, 2);
  DigestRecordEntries recorded;
  ASSERT_TRUE(DecodeDigestRecord(Installed("digests.dat"), recorded));
  EXPECT_EQ(recorded["a.pak"].digest.Text(), Md5Of(Pattern(50000, 1)));  // as it streamed in
  EXPECT_EQ(recorded["maps/b.map"].digest.Text(), Md5Of(Pattern(3000, 2)));
  EXPECT_EQ(recorded.count("Settings.dat"), 1u);

  // Once more, so that no file is as new as the record that speaks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Run(server.address()).result, 1);

  ReadWatch watch(game.path());
  ASSERT_TRUE(watch.ok());
  const Outcome noOp = Run(server.address());
  EXPECT_EQ(noOp.result, 1) << noOp.output;
  EXPECT_EQ(noOp.total, 0);
  std::set<std::string> reads = watch.Reads();
  reads.erase("Settings.dat");  // the run's own settings
  reads.erase("digests.dat");
  EXPECT_TRUE(reads.empty()) << ::testing::PrintToString(reads);

  // Deleting the record forces a full check: the same watch sees every file read.
  fs::remove(game / "digests.dat");
  ReadWatch full(game.path());
  EXPECT_EQ(Run(server.address()).result, 1);
  reads = full.Reads();
  EXPECT_EQ(reads.count("a.pak"), 1u) << ::testing::PrintToString(reads);
  EXPECT_EQ(reads.count("maps/b.map"), 1u);
  EXPECT_EQ(reads.count(build.updater), 1u);
  EXPECT_TRUE(Has("digests.dat"));
}

TEST_P(EngineScenarios, DamagedRecordMeansAFullCheck) {
  PublishGame();
  Install(build.updater, updaterBytes);
  Install("a.pak", Pattern(50000, 1));
  fs::create_directories(game / "maps");
  Install("maps/b.map", Pattern(3000, 2));
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Run(server.address()).result, 1);
  const std::string good = Installed("digests.dat");

  const std::pair<const char*, std::string> cases[] = {
      {"garbage", Pattern(3000, 7)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"foreign", "dir:base,1\na.pak,0123456789abcdef0123456789abcdef\n"},
      {"a folder", ""},
  };
  for (const auto& [title, bytes] : cases) {
    SCOPED_TRACE(title);
    fs::remove(game / "digests.dat");
    if (std::string(title) == "a folder") {
      fs::create_directory(game / "digests.dat");
    } else {
      Install("digests.dat", bytes);
    }
    ReadWatch watch(game.path());
    const Outcome outcome = Run(server.address());
    EXPECT_EQ(outcome.result, 1) << outcome.output;
    EXPECT_EQ(outcome.total, 0);
    EXPECT_EQ(watch.Reads().count("a.pak"), 1u);
    if (fs::is_directory(game / "digests.dat")) {
      fs::remove(game / "digests.dat");  // could not be replaced: the next run starts from nothing
      continue;
    }
    DigestRecordEntries recorded;
    EXPECT_TRUE(DecodeDigestRecord(Installed("digests.dat"), recorded));
    EXPECT_EQ(recorded["a.pak"].digest.Text(), Md5Of(Pattern(50000, 1)));
  }
}

TEST_P(EngineScenarios, FileChangedSinceTheRecordIsDigestedAgain) {
  PublishGame();
  Install(build.updater, updaterBytes);
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* title;
    bool keepWriteTime;
  };
  for (const Case& c : {Case{"same size, new write time", false}, Case{"same size, write time put back", true}}) {
    SCOPED_TRACE(c.title);
    Install("a.pak", Pattern(50000, 1));
    fs::create_directories(game / "maps");
    Install("maps/b.map", Pattern(3000, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Run(server.address()).result, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto written = fs::last_write_time(game / "a.pak");
    Install("a.pak", Pattern(50000, 5));  // damaged on disk, same size
    if (c.keepWriteTime) fs::last_write_time(game / "a.pak", written);

    const Outcome outcome = Run(server.address());
    EXPECT_EQ(outcome.result, 1) << outcome.output;
    EXPECT_EQ(outcome.total, 1);
    EXPECT_EQ(outcome.done, 1);
    EXPECT_EQ(Installed("a.pak"), Pattern(50000, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, EngineScenarios, testing::Values(LinuxBuild(), WindowsBuild("win32", "KESTRUNE_WIN_TEST_BIN", "WinXP"),
                                         WindowsBuild("win64", "KESTRUNE_WIN64_TEST_BIN", "Win64")),
                         [](const testing::TestParamInfo<Build>& info) { return info.param.name; });

// Linux only: what makes a file "in use" and what a killed process leaves are platform matters.
class LinuxEngine : public EngineScenarios {};

TEST_P(LinuxEngine, RunningGameEndsTheRunBeforeAnyRequest) {
  Install("Game.exe", "game");
  Install(build.updater, updaterBytes);
  auto peer = StartPeer("dir:base,1\n" + build.updater + "," + Md5Of(updaterBytes) + "\n");
  const int fd = open((game / "Game.exe").c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // the way a running game holds its file
  const Outcome outcome = Run(peerAddress);
  close(fd);
  EXPECT_EQ(outcome.result, 4);
  EXPECT_EQ(PeerLog(), "");
}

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
  EXPECT_NE(run.output.find("result=0"), std::string::npos) << run.output;
  EXPECT_TRUE(std::regex_search(run.output, std::regex("fault=Not enough disk space(: [0-9.]+ KB more needed)? on " +
                                                       game.path().string() + "\n")))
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
  EXPECT_EQ(outcome.result, 0) << outcome.output;
  EXPECT_TRUE(std::regex_match(outcome.fault, std::regex("Not enough disk space: 2\\.[0-9] MB more needed on " +
                                                         game.path().string())))
      << outcome.fault;
  EXPECT_EQ(Installed("big.pak"), "the old big.pak");
  EXPECT_FALSE(Has("temp.dat"));
}

TEST_P(LinuxEngine, ReplacementWaitsForTheOldUpdaterToEnd) {
  // The old Updater is still running (a copy of sleep) when the replacement starts.
  fs::copy_file("/bin/sleep", game / "Updater");
  Install("Updater2", "#!/bin/sh\necho new updater\n");
  Install("Settings2.dat", "game=Beta\ngame_exe=Game.exe\n");
  BackgroundProgram oldUpdater({(game / "Updater").string(), "1.2"}, game.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const Outcome outcome = Run("", {"replace"});
  EXPECT_EQ(outcome.result, 1) << outcome.output;
  EXPECT_EQ(Installed("Updater"), "#!/bin/sh\necho new updater\n");
  EXPECT_EQ(Installed("Settings.dat"), "game=Beta\ngame_exe=Game.exe\n");
  EXPECT_TRUE(Has("Updater2"));  // left for the next run to remove
  EXPECT_TRUE(Has("Settings2.dat"));
  EXPECT_EQ(fs::status(game / "Updater").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_P(LinuxEngine, KilledReplacementAlwaysLeavesAWholeUpdaterAndSettings) {
  const std::string oldUpdater = Pattern(6 << 20, 4);
  const std::string newUpdater = Pattern(6 << 20, 5);
  const std::string newSettings = "game=Beta\ngame_exe=Game.exe\n";
  for (int delayMs = 0; delayMs <= 60; delayMs += 4) {
    SCOPED_TRACE(delayMs);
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
    EXPECT_TRUE(updater == oldUpdater || updater == newUpdater);
    EXPECT_TRUE(settingsNow == settings || settingsNow == newSettings);
  }
}

// Everything below `folder` as a text: names, kinds, modes, link targets and contents. Two equal
// texts mean nothing there changed.
std::string TreeState(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    lstat(entry.path().c_str(), &info);
    std::string state = std::to_string(info.st_mode) + " ";
    if (S_ISLNK(info.st_mode)) state += "-> " + fs::read_symlink(entry.path()).string();
    if (S_ISREG(info.st_mode)) state += Md5Of(ReadFile(entry.path()));
    entries[fs::relative(entry.path(), folder).string()] = state;
  }
  std::string text;
  for (const auto& [name, state] : entries) text += name + ": " + state + "\n";
  return text;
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
       {"run"}, 1, "", fetched},
      {"hard-linked temp.dat",
       [](const fs::path& game, const fs::path& out) { fs::create_hard_link(out / "victim", game / "temp.dat"); },
       {"run"}, 1, "", fetched},
      {"symlinked listed file",
       [](const fs::path& game, const fs::path& out) {
         fs::remove(game / "a.pak");
         fs::create_symlink(out / "victim", game / "a.pak");
       },
       {"run"}, 1, "", fetched},
      {"listed file linked to a setuid program",
       [](const fs::path& game, const fs::path& out) {
         WriteFile(out / "program", "#!/bin/sh\n");
         chmod((out / "program").c_str(), 04755);
         fs::remove(game / "a.pak");
         fs::create_symlink(out / "program", game / "a.pak");
       },
       {"run"}, 1, "",
       [&](const fs::path& game) {
         fetched(game);
         struct stat info {};
         lstat((game / "a.pak").c_str(), &info);
         EXPECT_EQ(info.st_mode & 07000, 0u);
         EXPECT_EQ(info.st_mode & 0111, 0u);  // data, not a program
       }},
      {"temp.dat as an empty folder",
       [](const fs::path& game, const fs::path&) { fs::create_directory(game / "temp.dat"); },
       {"run"}, 1, "", fetched},
      {"temp.dat as a folder with content",
       [](const fs::path& game, const fs::path&) {
         fs::create_directory(game / "temp.dat");
         WriteFile(game / "temp.dat" / "keep", "the player's");
       },
       {"run"}, 0, "A folder is in the way of a file: <game>/temp.dat (move or remove that folder)",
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
       {"run"}, 1, "",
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
       {"replace"}, 1, "",
       [](const fs::path& game) {
         EXPECT_EQ(ReadFile(game / "Updater"), "#!/bin/sh\necho new\n");
         EXPECT_FALSE(fs::exists(fs::symlink_status(game / "Updater.new")));
       }},
      {"read-only game folder",
       [](const fs::path& game, const fs::path&) { chmod(game.c_str(), 0555); },
       {"run"}, 0, "The game folder cannot be written: <game> (permission denied)", untouched},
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
  EXPECT_EQ(outcome.result, 1) << outcome.output;
  EXPECT_TRUE(fs::is_symlink(game / "maps"));
  EXPECT_EQ(ReadFile(disk.path() / "maps" / "b.map"), Pattern(3000, 2));
  EXPECT_EQ(ReadFile(disk.path() / "maps" / "c.map"), "a new map");
  EXPECT_EQ(fs::status(disk.path() / "maps" / "b.map").permissions(), fs::perms(0640));
  EXPECT_EQ(std::distance(fs::directory_iterator(disk.path() / "maps"), fs::directory_iterator()), 2);
  EXPECT_FALSE(Has("temp.dat"));
  // The next run finds everything current through the link.
  EXPECT_EQ(Run(server.address()).total, 0);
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
  EXPECT_EQ(outcome.result, 1) << outcome.output;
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
    EXPECT_EQ(outcome.result, 5) << outcome.output;
    // The first request and its three retries, each for the bytes the last one lacked.
    EXPECT_EQ(FileRequests(PeerLog(), "big.bin"), "W R10000 R20000 R30000") << PeerLog();
  }
  EXPECT_EQ(Installed("big.bin"), "the old big.bin");
  ASSERT_TRUE(Has("temp.dat.part"));
  EXPECT_EQ(fs::file_size(game / "temp.dat"), 40000u);

  fs::remove(peerFolder / "requests.log");
  auto peer = StartPeer(listing);
  const Outcome outcome = Run(peerAddress);
  EXPECT_EQ(outcome.result, 1) << outcome.output;
  EXPECT_EQ(Installed("big.bin"), content);
  EXPECT_EQ(FileRequests(PeerLog(), "big.bin"), "R40000") << PeerLog();
  EXPECT_EQ(TemporaryFiles(), "");
}

TEST_P(LinuxEngine, RunningShellScriptGameEndsTheRunAsInUse) {
  Install("Game.exe", "#!/bin/sh\nsleep 30\n");
  chmod((game / "Game.exe").c_str(), 0755);
  Install(build.updater, updaterBytes);
  auto peer = StartPeer("dir:base,1\n" + build.updater + "," + Md5Of(updaterBytes) + "\n");
  BackgroundProgram running({"/bin/sh", (game / "Game.exe").string()}, game.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Outcome outcome = Run(peerAddress);
  EXPECT_EQ(outcome.result, 4) << outcome.output;
  EXPECT_EQ(PeerLog(), "");
  kill(running.pid(), SIGKILL);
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
  ASSERT_EQ(outcome.result, 1) << outcome.output;
  EXPECT_EQ(outcome.total, 3);
  EXPECT_EQ(outcome.done, 3);
  for (const int i : {7, 40007, 80007}) {
    EXPECT_EQ(Installed("levels/s" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".bin"),
              "file " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, LinuxEngine, testing::Values(LinuxBuild()),
                         [](const testing::TestParamInfo<Build>& info) { return info.param.name; });

// HTTPS: nginx ends TLS in front of the real update-server, with certificates of throw-away
// certificate authorities made here by openssl.

bool OpenSsl(const std::vector<std::string>& args, const fs::path& folder) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProgramRun run = RunProgramToEnd(argv, folder);
  if (run.exitCode != 0) ADD_FAILURE() << "openssl " << args.front() << " failed: " << run.output;
  return run.exitCode == 0;
}

// NAME.pem and NAME.key of a certificate authority in `folder`.
bool MakeAuthority(const fs::path& folder, const std::string& name) {
  return OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                  "-days", "2", "-subj", "/CN=Kestrune test authority " + name, "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 folder);
}

// NAME.pem and NAME.key of a server certificate for `names` (subjectAltName), signed by `authority`.
bool MakeServerCertificate(const fs::path& folder, const std::string& name, const std::string& names,
                           const std::string& authority) {
  WriteFile(folder / (name + ".ext"), "subjectAltName=" + names +
                                          "\nbasicConstraints=CA:FALSE\n"
                                          "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                          "extendedKeyUsage=serverAuth\n");
  return OpenSsl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                  "/CN=" + name},
                 folder) &&
         OpenSsl({"x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey", authority + ".key",
                  "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"},
                 folder);
}

struct SocketHolder {
  explicit SocketHolder(int descriptor = -1) : fd(descriptor) {}
  ~SocketHolder() {
    if (fd >= 0) close(fd);
  }
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  int fd;
};

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// `count` different loopback ports that were free a moment ago (0 for one that could not be had).
std::vector<int> FreeLoopbackPorts(std::size_t count) {
  std::vector<SocketHolder> held(count);  // open together, so that no port is handed out twice
  std::vector<int> ports;
  for (auto& socket : held) {
    socket.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    const bool bound = socket.fd >= 0 && bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ports.push_back(bound ? ntohs(address.sin_port) : 0);
  }
  return ports;
}

bool Accepts(int port) {
  SocketHolder socket{::socket(AF_INET, SOCK_STREAM, 0)};
  const sockaddr_in address = Loopback(port);
  return socket.fd >= 0 && connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// nginx as the TLS end in front of `upstream` (host:port), one loopback port per certificate
// (NAME.pem and NAME.key in `folder`).
class TlsFront {
 public:
  TlsFront(const fs::path& folder, const std::string& upstream, const std::vector<std::string>& certificates) {
    // A port found free may be taken before nginx binds it: then another try with other ports.
    for (int attempt = 0; attempt < 5 && m_ports.empty(); ++attempt) {
      const std::vector<int> ports = FreeLoopbackPorts(certificates.size());
      std::string servers;
      for (std::size_t i = 0; i < certificates.size(); ++i) {
        const std::string& name = certificates[i];
        servers += "  server {\n    listen 127.0.0.1:" + std::to_string(ports[i]) + " ssl;\n" +
                   "    ssl_certificate " + (folder / (name + ".pem")).string() + ";\n" +
                   "    ssl_certificate_key " + (folder / (name + ".key")).string() + ";\n" +
                   "    location / { proxy_pass http://" + upstream + "; proxy_buffering off; }\n  }\n";
      }
      std::string temp;
      for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        temp += std::string("  ") + kind + "_temp_path " + (folder / (std::string(kind) + "_temp")).string() + ";\n";
      // One process (no master and workers): stopping it stops everything, and it reads our files
      // as the user who runs the tests.
      WriteFile(folder / "nginx.conf", "daemon off;\nmaster_process off;\npid " + (folder / "nginx.pid").string() +
                                           ";\nerror_log stderr warn;\nevents { worker_connections 64; }\n"
                                           "http {\n  access_log off;\n" +
                                           temp + servers + "}\n");
      m_nginx = std::make_unique<BackgroundProgram>(
          std::vector<std::string>{"nginx", "-p", folder.string(), "-c", (folder / "nginx.conf").string()});
      for (int wait = 0; wait < 200 && m_ports.empty(); ++wait) {
        int status = 0;
        if (m_nginx->pid() < 0 || waitpid(m_nginx->pid(), &status, WNOHANG) != 0) break;  // it ended
        if (std::all_of(ports.begin(), ports.end(), Accepts)) m_ports = ports;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (m_ports.empty()) m_nginx.reset();
    }
  }
  bool ok() const { return !m_ports.empty(); }
  std::string Address(std::size_t index) const { return "https://127.0.0.1:" + std::to_string(m_ports.at(index)); }

 private:
  std::unique_ptr<BackgroundProgram> m_nginx;
  std::vector<int> m_ports;
};

// The authority `pem` among the trusted roots of the Wine prefix of one architecture ("win32",
// "win64") while the object lives; the machine's own certificate store stays as it is. Wine builds
// its chains from the registry's Root store, where a certificate is kept under its SHA-1
// thumbprint as a "Blob": property 32 (the encoded certificate), a reserved 1, its length, then
// the DER bytes, each number a little-endian 32-bit word.
class WineTrustedRoot {
 public:
  WineTrustedRoot(const std::string& architecture, const fs::path& pem) : m_architecture(architecture) {
    const fs::path der = pem.parent_path() / (pem.stem().string() + ".der");
    if (!OpenSsl({"x509", "-in", pem.string(), "-outform", "DER", "-out", der.string()}, pem.parent_path())) return;
    const ProgramRun print = RunProgramToEnd({"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha1"},
                                             pem.parent_path());
    std::string thumbprint;
    for (const char c : print.output.substr(print.output.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) thumbprint += static_cast<char>(std::toupper(c));
    if (thumbprint.size() != 40) {
      ADD_FAILURE() << "no SHA-1 thumbprint in: " << print.output;
      return;
    }
    const std::string bytes = ReadFile(der);
    std::string blob;
    const auto word = [&blob](std::uint32_t value) {
      for (int i = 0; i < 4; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    word(32);
    word(1);
    word(static_cast<std::uint32_t>(bytes.size()));
    blob += bytes;
    std::string hex;
    for (const char c : blob) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
      hex += pair;
    }
    m_key = "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + thumbprint;
    const ProgramRun added = Reg({"add", m_key, "/v", "Blob", "/t", "REG_BINARY", "/d", hex, "/f"});
    m_added = added.exitCode == 0;
    if (!m_added) ADD_FAILURE() << "reg add failed: " << added.output;
  }
  ~WineTrustedRoot() {
    if (m_added) {
      const ProgramRun removed = Reg({"delete", m_key, "/f"});
      if (removed.exitCode != 0) ADD_FAILURE() << "reg delete " << m_key << " failed: " << removed.output;
    }
  }
  WineTrustedRoot(const WineTrustedRoot&) = delete;
  WineTrustedRoot& operator=(const WineTrustedRoot&) = delete;
  bool ok() const { return m_added; }

 private:
  // Wine's reg.exe in the prefix the build's programs run in.
  ProgramRun Reg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {
        "bash", "-c",
        "source \"$0\" && kestrune_wine_use \"$1\" && kestrune_wine_prefix && shift && exec \"$WINELOADER\" reg.exe \"$@\"",
        (SourceFolder() / "scripts" / "wine-env.sh").string(), m_architecture};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgramToEnd(argv, fs::temp_directory_path());
  }

  std::string m_architecture;
  std::string m_key;
  bool m_added = false;
};

class HttpsScenarios : public EngineScenarios {};

// With the authority trusted (the CA file on Linux, the prefix's Root store under Wine) the game
// installs over https; a certificate for another name or from an unknown authority makes the
// server unusable (code 5) and nothing in the game folder changes.
TEST_P(HttpsScenarios, OnlyACertificateOfATrustedAuthorityForTheServersNameIsAccepted) {
  TempFolder tls;
  ASSERT_TRUE(MakeAuthority(tls.path(), "trusted"));
  ASSERT_TRUE(MakeAuthority(tls.path(), "stranger"));
  // Wine compares the host only with the certificate's DNS names, so the address is one of them too.
  const std::string ours = "IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1";
  ASSERT_TRUE(MakeServerCertificate(tls.path(), "server", ours, "trusted"));
  ASSERT_TRUE(MakeServerCertificate(tls.path(), "othername", "DNS:update.invalid", "trusted"));
  ASSERT_TRUE(MakeServerCertificate(tls.path(), "unknown", ours, "stranger"));

  PublishGame();
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  TlsFront front(tls.path(), server.address(), {"othername", "unknown", "server"});
  ASSERT_TRUE(front.ok()) << "nginx did not start (scripts/setup.sh installs it)";

  std::map<std::string, std::string> environment;
  std::unique_ptr<WineTrustedRoot> trusted;
  if (build.prefix.empty()) {
    environment["KESTRUNE_CA_FILE"] = (tls / "trusted.pem").string();
  } else {
    trusted = std::make_unique<WineTrustedRoot>(build.name, tls / "trusted.pem");
    ASSERT_TRUE(trusted->ok());
  }

  struct Case {
    std::string name;
    std::size_t port;  // in the order of the certificates given to nginx
    int result;
  };
  const std::vector<Case> cases = {
      {"certificate for another name", 0, 5},
      {"certificate of an unknown authority", 1, 5},
      {"certificate of the trusted authority", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(build.updater, updaterBytes);
    Install("a.pak", "an older a.pak");
    const std::string before = TreeState(game.path());
    const Outcome outcome = Run(front.Address(c.port), {"run"}, environment);
    EXPECT_EQ(outcome.result, c.result) << outcome.output;
    if (c.result == 5) {
      EXPECT_EQ(TreeState(game.path()), before);
    } else {
      EXPECT_EQ(outcome.done, 2);
      EXPECT_EQ(Installed("a.pak"), Pattern(50000, 1));
      EXPECT_EQ(Installed("maps/b.map"), Pattern(3000, 2));
      EXPECT_FALSE(Has("temp.dat"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, HttpsScenarios,
                         testing::Values(LinuxBuild(), WindowsBuild("win32", "KESTRUNE_WIN_TEST_BIN", "WinXP"),
                                         WindowsBuild("win64", "KESTRUNE_WIN64_TEST_BIN", "Win64")),
                         [](const testing::TestParamInfo<Build>& info) { return info.param.name; });

// Signed releases on the player's side: with a key in Settings.dat, only a listing the publisher
// signed for this game and platform, unexpired and not older than what the folder accepted, is
// acted on; anything else is refused with code 5 before a single file is fetched or replaced.
class SignedScenarios : public EngineScenarios {
 protected:
  static const Ed25519SecretKey& Key(std::uint8_t first) { return testsupport::KeyFromSeed(first); }
  static std::string ExtendedLine(const std::string& name, const std::string& bytes) {
    return FormatExtendedFileLine(name, Md5Of(bytes), bytes.size(), *Sha256::Of(bytes)) + "\n";
  }

  std::string KeyedSettings() const {
    return settings + "update_key=" + PublicKeyToBase64(Key(1).Public()) + "\n";
  }
  // The listing after the block: the Updater and the settings current, a.pak and maps/b.map new.
  std::string Rest(const std::string& aPak) const {
    return "dir:base,2\n" + ExtendedLine(build.updater, updaterBytes) + ExtendedLine("Settings.dat", KeyedSettings()) +
           "dir:data,2\n" + ExtendedLine("a.pak", aPak) + ExtendedLine("maps/b.map", Pattern(3000, 2));
  }
  SignedRelease Release(std::uint64_t release = 7) const {
    return {"Alpha", build.platform, release, static_cast<std::uint64_t>(std::time(nullptr)) + 3600};
  }
  static std::string Signed(const std::string& rest, const SignedRelease& release, const Ed25519SecretKey& key) {
    return *WriteSignatureBlock(release, *Sha256::Of(rest), key) + rest;
  }

  // Every file of the game folder with the MD5 of its bytes (short enough to print).
  std::map<std::string, std::string> FolderState() {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(game.path())) {
      const std::string name = fs::relative(entry.path(), game.path()).generic_string();
      state[name] = entry.is_regular_file() ? Md5Of(ReadFile(entry.path())) : std::string("<folder>");
    }
    return state;
  }

  // The installed game before the update: a.pak older, maps/b.map missing.
  void InstallOldGame(const std::string& settingsText) {
    Install("Settings.dat", settingsText);
    Install(build.updater, updaterBytes);
    Install("a.pak", "an older a.pak");
    fs::create_directories(game / "maps");
    PeerFile(build.updater, updaterBytes);
    PeerFile("Settings.dat", settingsText);
    PeerFile("a.pak", Pattern(50000, 1));
    fs::create_directories(peerFolder / "files" / "maps");
    PeerFile("maps/b.map", Pattern(3000, 2));
  }
};

TEST_P(SignedScenarios, WhatIsRefusedChangesNothingInTheGameFolder) {
  const std::string good = Signed(Rest(Pattern(50000, 1)), Release(), Key(1));
  std::string flipped = good;
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == '0' ? '1' : '0';
  const std::string block = good.substr(0, good.size() - Rest(Pattern(50000, 1)).size());
  // Someone on the way swaps a.pak and its MD5 in the listing.
  const std::string tampered = "a tampered a.pak";
  std::string swapped = good;
  swapped.replace(swapped.find(Md5Of(Pattern(50000, 1))), 32, Md5Of(tampered));
  SignedRelease otherGame = Release();
  otherGame.game = "Beta";
  SignedRelease otherPlatform = Release();
  otherPlatform.platform = build.platform == "Linux" ? "WinXP" : "Linux";
  SignedRelease expired = Release();
  expired.expires = static_cast<std::uint64_t>(std::time(nullptr)) - 10;
  const std::string classic = "dir:base,2\n" + build.updater + "," + Md5Of(updaterBytes) + "\nSettings.dat," +
                              Md5Of(KeyedSettings()) + "\ndir:data,2\na.pak," + Md5Of(Pattern(50000, 1)) +
                              "\nmaps/b.map," + Md5Of(Pattern(3000, 2)) + "\n";

  struct Row {
    const char* what;
    std::string listing;
    int code;
    std::string settingsText;          // empty: the keyed settings
    std::string releaseRecord;         // release.dat before the run; empty: none
    std::string servedAPak;            // what the peer serves as a.pak; empty: the published one
  };
  const Row rows[] = {
      {"classic listing", classic, 5, "", "", ""},
      {"extended, unsigned", Rest(Pattern(50000, 1)), 5, "", "", ""},
      {"signed by another key", Signed(Rest(Pattern(50000, 1)), Release(), Key(2)), 5, "", "", ""},
      {"one byte changed after the signature line", flipped, 5, "", "", ""},
      {"a file and its MD5 swapped on the way", swapped, 5, "", "", tampered},
      {"block moved after the first header", Rest(Pattern(50000, 1)) + block, 5, "", "", ""},
      {"for another game", Signed(Rest(Pattern(50000, 1)), otherGame, Key(1)), 5, "", "", ""},
      {"for another platform", Signed(Rest(Pattern(50000, 1)), otherPlatform, Key(1)), 5, "", "", ""},
      {"expired", Signed(Rest(Pattern(50000, 1)), expired, Key(1)), 5, "", "", ""},
      {"older release than accepted", good, 5, "", "release=8\n", ""},
      {"signature line of 10,000 bytes", "signature:" + std::string(10000, 'A') + "\n" + good.substr(good.find('\n') + 1),
       5, "", "", ""},
      {"key line not base64", good, 0, settings + "update_key=not-a-key\n", "", ""},
      {"key of the wrong length", good, 0, settings + "update_key2=" + Base64Encode(std::string(31, 'k')) + "\n", "", ""},
      {"release record damaged", good, 0, "", "release=seven\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : fs::directory_iterator(game.path())) fs::remove_all(entry.path());
    InstallOldGame(row.settingsText.empty() ? KeyedSettings() : row.settingsText);
    if (!row.releaseRecord.empty()) Install("release.dat", row.releaseRecord);
    if (!row.servedAPak.empty()) PeerFile("a.pak", row.servedAPak);
    fs::remove(peerFolder / "requests.log");
    const auto before = FolderState();
    auto peer = StartPeer(row.listing);
    const Outcome outcome = Run(peerAddress);
    EXPECT_EQ(outcome.result, row.code) << outcome.output;
    EXPECT_EQ(outcome.output.find("unverified") != std::string::npos, row.code == 5) << outcome.output;
    EXPECT_EQ(FolderState(), before);
    // Nothing was fetched: at most the listing was asked for.
    EXPECT_EQ(PeerLog().find("get=1"), std::string::npos) << PeerLog();
    if (row.code == 0) {
      EXPECT_EQ(PeerLog(), "") << "a broken key or record sends no request";
    }
  }
}

TEST_P(SignedScenarios, ASignedReleaseIsInstalledAndRecorded) {
  InstallOldGame(KeyedSettings());
  Install("release.dat", "release=7\n");  // the same release again is accepted
  auto peer = StartPeer(Signed(Rest(Pattern(50000, 1)), Release(7), Key(1)));
  const Outcome outcome = Run(peerAddress);
  ASSERT_EQ(outcome.result, 1) << outcome.output;
  EXPECT_EQ(Installed("a.pak"), Pattern(50000, 1));
  EXPECT_EQ(Installed("maps/b.map"), Pattern(3000, 2));
  EXPECT_EQ(Installed("release.dat"), "release=7\n");
  // The listed sizes make the progress total complete before the first download.
  EXPECT_NE(outcome.bytes.find("of=53000 known=1"), std::string::npos) << outcome.bytes;

  // The files checked by their signed SHA-256 are recorded with their listed MD5: nothing is
  // fetched again.
  fs::remove(peerFolder / "requests.log");
  auto next = StartPeer(Signed(Rest(Pattern(50000, 1)), Release(12), Key(1)));
  ASSERT_EQ(Run(peerAddress).result, 1);
  EXPECT_EQ(Installed("release.dat"), "release=12\n");
  EXPECT_EQ(PeerLog().find("get=1"), std::string::npos) << PeerLog();
}

// A download that does not match the SHA-256 the publisher signed is never put in place. Bytes
// that match the listed MD5 were changed to pass as the file, and the player is told the update
// could not be verified; other bytes (an error page, a cut body) are a server that cannot be
// used now, as without a key.
TEST_P(SignedScenarios, AFileWhoseSha256DiffersFromTheSignedOneIsRefused) {
  const std::string listedSha = Sha256ToHex(*Sha256::Of(Pattern(50000, 1)));
  std::string otherSha = Rest(Pattern(50000, 1));
  otherSha.replace(otherSha.find(listedSha), 64, Sha256ToHex(*Sha256::Of("other bytes")));
  struct Row {
    const char* what;
    std::string rest;
    std::string servedAPak;
    bool unverified;
  };
  const Row rows[] = {
      {"served bytes match the MD5, not the signed SHA-256", otherSha, Pattern(50000, 1), true},
      {"served bytes match neither", Rest(Pattern(50000, 1)), Pattern(50000, 3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : fs::directory_iterator(game.path())) fs::remove_all(entry.path());
    InstallOldGame(KeyedSettings());
    PeerFile("a.pak", row.servedAPak);
    auto peer = StartPeer(Signed(row.rest, Release(), Key(1)));
    const Outcome outcome = Run(peerAddress);
    EXPECT_EQ(outcome.result, 5) << outcome.output;
    EXPECT_EQ(outcome.output.find("unverified") != std::string::npos, row.unverified) << outcome.output;
    EXPECT_EQ(Installed("a.pak"), "an older a.pak");
    EXPECT_FALSE(Has("release.dat"));
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, SignedScenarios,
                         testing::Values(LinuxBuild(), WindowsBuild("win32", "KESTRUNE_WIN_TEST_BIN", "WinXP"),
                                         WindowsBuild("win64", "KESTRUNE_WIN64_TEST_BIN", "Win64")),
                         [](const testing::TestParamInfo<Build>& info) { return info.param.name; });

}  // namespace
