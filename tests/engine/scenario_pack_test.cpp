// A release's small files out of its pack: asked for by byte ranges, several to a request, from a
// scripted server that answers as hosts do (and as they should not), and from nginx serving the
// pack as a static file. Whatever the answer, only the listed bytes are placed.
#include "tests/engine/scenario_fixture.h"

#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/base64.h"
#include "data/ed25519.h"
#include "data/sha256.h"
#include "protocol/signed_listing.h"
#include "tests/support/digest_fixtures.h"

namespace scenarios {
namespace {

struct GameFile {
  std::string dir;
  std::string name;
  std::string bytes;
  bool packed = true;
};

// The open-form listing of `files` with its pack line, and the pack: the packed files end to end
// in listing order.
struct PackedRelease {
  std::string listing;
  std::string pack;
};

PackedRelease Release(const std::vector<GameFile>& files, const std::string& id = "r1-small") {
  PackedRelease release;
  std::string body;
  std::string dir;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const GameFile& file = files[i];
    if (file.dir != dir) {
      dir = file.dir;
      std::size_t count = 0;
      for (std::size_t j = i; j < files.size() && files[j].dir == dir; ++j) ++count;
      body += "dir:" + dir + "," + std::to_string(count) + "\n";
    }
    body += file.name + "," + Md5Of(file.bytes) + "," + std::to_string(file.bytes.size()) + "," +
            Sha256ToHex(*Sha256::Of(file.bytes));
    if (file.packed) {
      body += ",pack=" + std::to_string(release.pack.size());
      release.pack += file.bytes;
    }
    body += "\n";
  }
  release.listing = "pack:" + id + "," + std::to_string(release.pack.size()) + "\n" + body;
  return release;
}

// The pack requests of a peer log, each as its Range value ("-" without one).
std::vector<std::string> PackRequests(const std::string& log) {
  std::vector<std::string> requests;
  std::istringstream lines(log);
  bool pack = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Range: bytes=", 0) == 0) {
      if (pack) requests.back() = line.substr(13);
      continue;
    }
    pack = line.find("get=pack") != std::string::npos;
    if (pack) requests.push_back("-");
  }
  return requests;
}

int FileRequestCount(const std::string& log) {
  int count = 0;
  for (std::size_t at = log.find("get=1&"); at != std::string::npos; at = log.find("get=1&", at + 1)) ++count;
  return count;
}

class PackScenarios : public EngineScenarios {
 protected:
  void SetUp() override {
    EngineScenarios::SetUp();
    if (IsSkipped()) return;
    files.push_back({"base", build.updater, updaterBytes});
    files.push_back({"base", "Settings.dat", settings});
    // Small files of every size, the empty one among them, and one in a folder of its own; a file
    // whose bytes hold the multipart boundary line; one large file that is fetched on its own.
    for (int i = 0; i < 24; ++i) {
      files.push_back({"data", "small/" + std::to_string(100 + i) + ".bin", Pattern(i == 7 ? 0 : 300 * i + 17, i)});
    }
    files.push_back({"data", "small/boundary.txt", "line\r\n--PACKPART\r\nContent-Range: bytes 0-1/2\r\n\r\nxy"});
    files.push_back({"data", "deep/er/last.bin", Pattern(9000, 77)});
    files.push_back({"data", "large.bin", Pattern(150000, 5), false});
    for (const GameFile& file : files) PeerFile(file.name, file.bytes);
    Install(build.updater, updaterBytes);
  }

  // The player has every file but those named by `outdated` (indexes into files), which hold
  // other bytes.
  void InstallAllBut(const std::vector<std::size_t>& outdated) {
    for (std::size_t i = 2; i < files.size(); ++i) {
      const bool old = std::find(outdated.begin(), outdated.end(), i) != outdated.end();
      fs::create_directories((game / files[i].name).parent_path());
      WriteFile(game / files[i].name, old ? "an older " + files[i].bytes : files[i].bytes);
    }
  }

  void ExpectEveryFileInPlace(const Outcome& outcome) {
    EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
    for (const GameFile& file : files) EXPECT_EQ(Installed(file.name), file.bytes) << file.name;
    EXPECT_EQ(TemporaryFiles(), "");
  }

  std::vector<GameFile> files;
};

// A first install: the small files come in a few requests of several ranges, the large one on its
// own; every file and byte is counted once.
TEST_P(PackScenarios, AFirstInstallTakesTheSmallFilesOutOfThePack) {
  const PackedRelease release = Release(files);
  WriteFile(peerFolder / "pack.bin", release.pack);
  auto peer = StartPeer(release.listing, {"--pack", (peerFolder / "pack.bin").string()});
  const Outcome outcome = Run(peerAddress);
  ExpectEveryFileInPlace(outcome);
  const int fetched = static_cast<int>(files.size()) - 2;
  EXPECT_EQ(outcome.total, fetched);
  EXPECT_EQ(outcome.done, fetched);
  std::int64_t bytes = 0;
  for (std::size_t i = 2; i < files.size(); ++i) bytes += static_cast<std::int64_t>(files[i].bytes.size());
  EXPECT_EQ(outcome.bytes, "bytes=" + std::to_string(bytes) + " of=" + std::to_string(bytes) + " known=1 steady=1");
  const std::string log = PeerLog();
  EXPECT_EQ(FileRequestCount(log), 1) << log;  // large.bin
  EXPECT_NE(log.find("&filename=large.bin "), std::string::npos) << log;
  const std::vector<std::string> requests = PackRequests(log);
  ASSERT_FALSE(requests.empty()) << log;
  // The Updater and its settings are current: the rest of the pack, from the first data file on.
  const std::size_t firstData = updaterBytes.size() + settings.size();
  EXPECT_EQ(requests.front().substr(0, std::to_string(firstData).size() + 1), std::to_string(firstData) + "-") << log;
}

// An update asks for the changed files' ranges alone, in one request.
TEST_P(PackScenarios, AnUpdateAsksForTheChangedFilesAlone) {
  const PackedRelease release = Release(files);
  WriteFile(peerFolder / "pack.bin", release.pack);
  InstallAllBut({4, 12, 20});
  auto peer = StartPeer(release.listing, {"--pack", (peerFolder / "pack.bin").string()});
  const Outcome outcome = Run(peerAddress);
  ExpectEveryFileInPlace(outcome);
  EXPECT_EQ(outcome.done, 3);
  std::string expected;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].packed) continue;
    if (i == 4 || i == 12 || i == 20) {
      expected += (expected.empty() ? "" : ",") + std::to_string(offset) + "-" +
                  std::to_string(offset + files[i].bytes.size() - 1);
    }
    offset += files[i].bytes.size();
  }
  EXPECT_EQ(PackRequests(PeerLog()), std::vector<std::string>{expected}) << PeerLog();
  EXPECT_EQ(FileRequestCount(PeerLog()), 0);
}

// Every answer a host may give, good or bad: the run ends with every listed file in place and
// nothing else, asking more plainly where the answer cannot be used.
TEST_P(PackScenarios, EveryAnswerEndsWithTheListedFilesInPlace) {
  const struct {
    const char* name;
    std::vector<std::string> peer;
    bool otherPack;       // the pack holds another release's bytes
    bool singleRanges;    // some request after the first asks for one range
    bool filesOnTheirOwn; // small files are fetched with requests of their own
  } rows[] = {
      {"several ranges", {}, false, false, false},
      {"a 200 with the whole pack", {"--pack-answer", "whole"}, false, true, true},
      {"only the first range", {"--pack-answer", "first"}, false, true, false},
      {"bytes that were not asked for", {"--pack-answer", "outside"}, false, true, true},
      {"a wrong total", {"--pack-answer", "total"}, false, true, true},
      {"a missing part", {"--pack-answer", "missing"}, false, true, false},
      {"a body that never ends", {"--pack-answer", "endless"}, false, false, false},
      {"a pack shorter than listed", {"--pack-answer", "short"}, false, true, true},
      {"parts merged", {"--pack-answer", "merged"}, false, false, false},
      {"no such pack", {"--pack-status", "404"}, false, false, true},
      {"a cut reply", {"--pack-cut-after", "3000"}, false, false, false},
      {"another release's pack", {}, true, false, true},
  };
  const PackedRelease release = Release(files);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InstallAllBut({3, 5, 6, 9, 10, 11, 17, 25, 26});
    fs::remove(peerFolder / "requests.log");
    std::string pack = release.pack;
    if (row.otherPack) {
      for (char& c : pack) c = static_cast<char>(c ^ 0x5a);
    }
    WriteFile(peerFolder / "pack.bin", pack);
    std::vector<std::string> args = {"--pack", (peerFolder / "pack.bin").string()};
    args.insert(args.end(), row.peer.begin(), row.peer.end());
    auto peer = StartPeer(release.listing, args);
    const Outcome outcome = Run(peerAddress);
    ExpectEveryFileInPlace(outcome);
    const std::string log = PeerLog();
    const std::vector<std::string> requests = PackRequests(log);
    ASSERT_FALSE(requests.empty()) << log;
    EXPECT_EQ(requests.size() > 1 && requests.back().find(',') == std::string::npos, row.singleRanges) << log;
    EXPECT_EQ(FileRequestCount(log) > 0, row.filesOnTheirOwn) << log;
    if (std::string(row.name) == "a cut reply") {
      // Asked again from the first byte not in place, not from the start.
      ASSERT_EQ(requests.size(), 2u) << log;
      EXPECT_GT(std::stoull(requests[1]), std::stoull(requests[0])) << log;
    }
  }
}

// Without a pack line (a server that knows only the extended listing) every file comes on its own.
TEST_P(PackScenarios, WithoutAPackLineEveryFileComesOnItsOwn) {
  const PackedRelease release = Release(files);
  const std::string extended = std::regex_replace(release.listing.substr(release.listing.find('\n') + 1),
                                                  std::regex(",pack=[0-9]+"), "");
  auto peer = StartPeer(extended);
  ExpectEveryFileInPlace(Run(peerAddress));
  EXPECT_TRUE(PackRequests(PeerLog()).empty());
  EXPECT_EQ(FileRequestCount(PeerLog()), static_cast<int>(files.size()) - 2);
}

// A signed listing covers its pack line: the pack comes into use when the block vouches for it,
// and a pack line changed on the way refuses the listing before anything is fetched.
TEST_P(PackScenarios, ASignedListingVouchesForItsPackLine) {
  const Ed25519SecretKey& key = testsupport::KeyFromSeed(1);
  files[1].bytes = settings + "update_key=" + PublicKeyToBase64(key.Public()) + "\n";
  Install("Settings.dat", files[1].bytes);
  PeerFile("Settings.dat", files[1].bytes);
  const PackedRelease release = Release(files);
  WriteFile(peerFolder / "pack.bin", release.pack);
  const SignedRelease signedRelease{"Alpha", build.platform, 7, static_cast<std::uint64_t>(std::time(nullptr)) + 3600};
  const std::string good = *WriteSignatureBlock(signedRelease, *Sha256::Of(release.listing), key) + release.listing;
  std::string otherPack = good;
  otherPack.replace(otherPack.find("pack:r1-small"), 13, "pack:r2-small");
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "pack line changed" : "as signed");
    InstallAllBut({3, 9, 26});
    fs::remove(peerFolder / "requests.log");
    auto peer = StartPeer(changed ? otherPack : good, {"--pack", (peerFolder / "pack.bin").string()});
    const Outcome outcome = Run(peerAddress);
    if (changed) {
      EXPECT_EQ(outcome.result, UPDATE_NO_CONNECTION) << outcome.output;
      EXPECT_TRUE(PackRequests(PeerLog()).empty()) << PeerLog();
      EXPECT_NE(Installed(files[3].name), files[3].bytes);
    } else {
      ExpectEveryFileInPlace(outcome);
      EXPECT_EQ(PackRequests(PeerLog()).size(), 1u) << PeerLog();
      EXPECT_EQ(FileRequestCount(PeerLog()), 0) << PeerLog();
    }
  }
}

// nginx serving the pack as a static file answers several ranges itself, with a boundary of
// digits that file bytes may hold.
TEST_P(PackScenarios, NginxServesThePackAsAStaticFile) {
  if (RunProgramToEnd({"nginx", "-v"}, peerFolder.path()).exitCode != 0) GTEST_SKIP() << "nginx is not installed";
  const PackedRelease release = Release(files);
  const fs::path site = peerFolder / "site";
  fs::create_directories(site / "www" / "files");
  WriteFile(site / "www" / "listing.txt", release.listing);
  WriteFile(site / "www" / "pack.bin", release.pack);
  WriteFile(site / "www" / "files" / "large.bin", files.back().bytes);
  InstallAllBut({3, 4, 9, 17, 25, 26, 27});
  std::unique_ptr<BackgroundProgram> nginx;
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const int candidate = FreeLoopbackPorts(1).front();
    std::string temp;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temp += std::string("  ") + kind + "_temp_path " + (site / (std::string(kind) + "_temp")).string() + ";\n";
    WriteFile(site / "nginx.conf",
              "daemon off;\nmaster_process off;\npid " + (site / "nginx.pid").string() +
                  ";\nerror_log stderr warn;\nevents { worker_connections 64; }\nhttp {\n  access_log " +
                  (site / "access.log").string() + ";\n" + temp + "  server {\n    listen 127.0.0.1:" +
                  std::to_string(candidate) + ";\n    root " + (site / "www").string() +
                  ";\n    location = /web/update.php {\n      if ($arg_get = pack) { rewrite ^ /pack.bin last; }\n"
                  "      if ($arg_get = 1) { rewrite ^ /files/$arg_filename last; }\n"
                  "      rewrite ^ /listing.txt last;\n    }\n  }\n}\n");
    nginx = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"nginx", "-p", site.string(), "-c", (site / "nginx.conf").string()});
    for (int wait = 0; wait < 200 && port == 0; ++wait) {
      int status = 0;
      if (nginx->pid() < 0 || waitpid(nginx->pid(), &status, WNOHANG) != 0) break;  // it ended
      if (Accepts(candidate)) {
        port = candidate;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ASSERT_NE(port, 0) << "nginx did not start";
  const Outcome outcome = Run("127.0.0.1:" + std::to_string(port));
  ExpectEveryFileInPlace(outcome);
  const std::string access = ReadFile(site / "access.log");
  EXPECT_NE(access.find("get=pack"), std::string::npos) << access;
  EXPECT_NE(access.find("\" 206 "), std::string::npos) << access;
  EXPECT_EQ(access.find("get=1&"), std::string::npos) << access;
}

INSTANTIATE_TEST_SUITE_P(Builds, PackScenarios, testing::ValuesIn(AllBuilds()), BuildName);

}  // namespace
}  // namespace scenarios
