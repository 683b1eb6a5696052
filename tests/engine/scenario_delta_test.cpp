// An outdated large file built from the player's old copy plus ranges of the new one: from the real
// update-server once its chunk map is ready (far fewer bytes on the line than the file), and from a
// scripted server for the answers the real one never gives (no map, a map that is not the listed
// one or not this file's, ranges whose bytes are not the file's, a host that answers no ranges).
// Whatever the answer, the listed file is what ends up in place.
#include "tests/engine/scenario_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/sha256.h"
#include "protocol/chunk_map.h"
#include "protocol/packed_listing.h"
#include "protocol/query_encoding.h"

namespace scenarios {
namespace {

constexpr std::size_t kOldSize = 4u << 20;

// Real binaries of this machine, end to end, cut to `size` (a pattern fills what they lack).
std::string RealBinaries(std::size_t size) {
  std::string bytes;
  for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/bin"}) {
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.is_regular_file(error) && !entry.is_symlink(error)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      if (bytes.size() >= size) break;
      bytes += ReadFile(file);
    }
  }
  if (bytes.size() < size) bytes += Pattern(size - bytes.size(), 5);
  bytes.resize(size);
  return bytes;
}

// The next release: eight scattered 4 KiB blocks overwritten and 4 KiB inserted at 1 MiB.
std::string NextRelease(std::string bytes) {
  for (int i = 1; i <= 8; ++i) bytes.replace(bytes.size() / 9 * i, 4096, Pattern(4096, 40 + i));
  bytes.insert(1u << 20, Pattern(4096, 60));
  return bytes;
}

std::string MapOf(const std::string& bytes) {
  auto builder = ChunkMapBuilder::For(bytes.size());
  builder->Feed(bytes.data(), bytes.size());
  return *builder->Finish();
}

// The open-form line of `name` with its map's SHA-256.
std::string Line(const std::string& name, const std::string& bytes, const std::string& map) {
  return name + "," + Md5Of(bytes) + "," + std::to_string(bytes.size()) + "," + Sha256ToHex(*Sha256::Of(bytes)) +
         (map.empty() ? "" : ",map=" + Sha256ToHex(*Sha256::Of(map)));
}

// The body of a plain HTTP/1.0 GET of `target` on the loopback `address`; "" when none came.
std::string Get(const std::string& address, const std::string& target) {
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
    if (::send(socket, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      for (ssize_t count; (count = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, count);
    }
  }
  ::close(socket);
  const std::size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// Bytes of the replies to requests whose line holds `what`, in update-server's combined log.
std::uint64_t LoggedBytes(const std::string& log, const std::string& what, int& requests) {
  std::uint64_t bytes = 0;
  requests = 0;
  std::istringstream lines(log);
  const std::regex reply("\" [0-9]{3} ([0-9]+) ");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (line.find(what) == std::string::npos || !std::regex_search(line, match, reply)) continue;
    bytes += std::stoull(match[1]);
    ++requests;
  }
  return bytes;
}

class DeltaScenarios : public EngineScenarios {
 protected:
  void SetUp() override {
    EngineScenarios::SetUp();
    if (IsSkipped()) return;
    Install(build.updater, updaterBytes);
    Install("big.bin", oldBytes);
  }

  std::string RunLog() { return Has("run.log") ? Installed("run.log") : ""; }
  Outcome RunLogged(const std::string& address) { return Run(address, {"run"}, {{"KESTRUNE_LOG", "run.log"}}); }

  const std::string oldBytes = RealBinaries(kOldSize);
  const std::string newBytes = NextRelease(oldBytes);
};

// From the real update-server: once its map is built, the update costs a small share of the file,
// the progress counts the fetched bytes, and the run log says what was reused and fetched.
TEST_P(DeltaScenarios, AnOutdatedLargeFileComesAsItsChangesFromUpdateServer) {
  Publish("base", build.updater, updaterBytes);
  Publish("base", "Settings.dat", settings);
  Publish("base", "big.bin", newBytes);
  const fs::path log = peerFolder / "access.log";
  UpdateServer server(root.path(), {"--log", log.string()});
  ASSERT_TRUE(server.ok());
  // The map is built in the background once a listing asks for the file.
  const std::string listing = "/web/update.php?" + ListingQuery("Alpha", build.platform, kPackedForm);
  const std::regex mapped("\nbig\\.bin,[^\n]*,map=");
  bool ready = false;
  for (int attempt = 0; attempt < 400 && !ready; ++attempt) {
    ready = std::regex_search(Get(server.address(), listing), mapped);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready) << Get(server.address(), listing);

  const Outcome outcome = RunLogged(server.address());
  ASSERT_EQ(outcome.result, UPDATE_DONE) << outcome.output << RunLog();
  EXPECT_TRUE(Installed("big.bin") == newBytes);
  EXPECT_EQ(TemporaryFiles(), "");
  const std::string run = RunLog();
  EXPECT_NE(run.find("big.bin: built by delta"), std::string::npos) << run;
  EXPECT_NE(run.find(" bytes reused, "), std::string::npos) << run;

  // The server writes its log a few times a second.
  int requests = 0;
  std::uint64_t onTheLine = 0;
  for (int attempt = 0; attempt < 100 && requests == 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    onTheLine = LoggedBytes(fs::exists(log) ? ReadFile(log) : "", "filename=big.bin", requests);
  }
  EXPECT_GT(onTheLine, 0u);
  EXPECT_LT(onTheLine, newBytes.size() / 10) << ReadFile(log);
  EXPECT_LE(requests, 4) << ReadFile(log);
  // The progress counts what was fetched, never the whole file.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(outcome.bytes, match, std::regex("bytes=([0-9]+) of=([0-9]+)"))) << outcome.bytes;
  EXPECT_LT(std::stoull(match[2]), newBytes.size() / 10) << outcome.bytes;
  EXPECT_EQ(match[1], match[2]) << outcome.bytes;
}

// Answers that cannot make the file by delta: it comes whole, and right.
TEST_P(DeltaScenarios, WhateverTheServerAnswersTheListedFileIsPlaced) {
  const std::string map = MapOf(newBytes);
  std::string badMap = map;
  badMap[kChunkMapHeaderSize + 7] ^= 1;
  const std::string otherMap = MapOf(oldBytes);
  std::string wrongRanges = newBytes;
  for (std::size_t at = 0; at < wrongRanges.size(); at += 512) wrongRanges[at] ^= 0x5a;
  // A map and ranges of other bytes of the file's size, named as the file: chunks copied whole on
  // their sub-blocks' word and fetched ones all pass, and only the file's SHA-256 can refuse them.
  const std::string otherBytes = oldBytes + Pattern(4096, 61);
  const auto builder = ChunkMapBuilder::For(newBytes.size(), *Sha256::Of(newBytes));
  builder->Feed(otherBytes.data(), otherBytes.size());
  const std::string lyingMap = *builder->Finish();
  const struct {
    const char* name;
    std::string listedMap;  // whose SHA-256 the line names; none: no map= field
    std::string servedMap;  // none: the map request meets a 404
    std::vector<std::string> peer;
    bool delta;  // the file is still built by delta
  } cases[] = {
      {"no map field", "", map, {}, false},
      {"no map on the server", map, "", {}, false},
      {"a map that fails its digest", map, badMap, {}, false},
      {"another file's map", otherMap, otherMap, {}, false},
      {"a map past its limit", map + std::string(64u << 10, '\0'), map + std::string(64u << 10, '\0'), {}, false},
      {"ranges of other bytes", map, map, {"--range-bytes", "WRONG"}, false},
      {"a map and ranges of other bytes", lyingMap, lyingMap, {"--range-bytes", "OTHER"}, true},
      {"the whole file for ranges", map, map, {"--pack-answer", "whole"}, false},
      {"one range for many", map, map, {"--pack-answer", "first"}, true},
      {"ranges as they should be", map, map, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install("big.bin", oldBytes);
    fs::remove(game / "run.log");
    fs::remove(game / "digests.dat");
    fs::remove(peerFolder / "requests.log");
    PeerFile("big.bin", newBytes);
    PeerFile(build.updater, updaterBytes);
    WriteFile(peerFolder / "map.bin", c.servedMap);
    WriteFile(peerFolder / "wrong.bin", wrongRanges);
    WriteFile(peerFolder / "other.bin", otherBytes);
    const std::string listing = "dir:base,2\n" + Line(build.updater, updaterBytes, "") + "\n" +
                                Line("big.bin", newBytes, c.listedMap) + "\n";
    std::vector<std::string> extra = c.peer;
    for (std::string& arg : extra) {
      if (arg == "WRONG") arg = (peerFolder / "wrong.bin").string();
      if (arg == "OTHER") arg = (peerFolder / "other.bin").string();
    }
    if (!c.servedMap.empty()) extra.insert(extra.end(), {"--map", (peerFolder / "map.bin").string()});
    auto peer = StartPeer(listing, extra);
    const Outcome outcome = RunLogged(peerAddress);
    EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output << RunLog();
    EXPECT_TRUE(Installed("big.bin") == newBytes);
    EXPECT_EQ(TemporaryFiles(), "");
    const std::string run = RunLog();
    EXPECT_EQ(run.find("big.bin: built by delta") != std::string::npos, c.delta) << run;
    if (!c.delta && !c.listedMap.empty()) {
      EXPECT_NE(run.find("whole"), std::string::npos) << run;
    }
    if (c.listedMap == lyingMap) {
      EXPECT_NE(run.find("not the listed bytes; fetching big.bin another way"), std::string::npos) << run;
    }
  }
}

// A run stopped while the file is assembled keeps what it built; the next run goes on from there
// and asks for no byte before it again.
TEST_P(DeltaScenarios, AnInterruptedAssemblyGoesOnWhereItStopped) {
  const std::string map = MapOf(newBytes);
  PeerFile("big.bin", newBytes);
  WriteFile(peerFolder / "map.bin", map);
  const std::string listing = "dir:base,2\n" + Line(build.updater, updaterBytes, "") + "\n" +
                              Line("big.bin", newBytes, map) + "\n";
  auto peer = StartPeer(listing, {"--map", (peerFolder / "map.bin").string(), "--rate", "40000"});
  const Outcome stopped = Run(peerAddress, {"run", "--abort-after", "20000"}, {{"KESTRUNE_LOG", "run.log"}});
  ASSERT_EQ(stopped.result, UPDATE_ABORTED) << stopped.output << RunLog();
  EXPECT_TRUE(Installed("big.bin") == oldBytes);
  EXPECT_NE(TemporaryFiles(), "");
  peer.reset();
  fs::remove(peerFolder / "requests.log");
  auto again = StartPeer(listing, {"--map", (peerFolder / "map.bin").string()});
  const Outcome outcome = RunLogged(peerAddress);
  ASSERT_EQ(outcome.result, UPDATE_DONE) << outcome.output << RunLog();
  EXPECT_TRUE(Installed("big.bin") == newBytes);
  EXPECT_EQ(TemporaryFiles(), "");
  std::smatch match;
  const std::string run = RunLog();
  ASSERT_TRUE(std::regex_search(run, match, std::regex("big.bin: built by delta from byte ([0-9]+)"))) << run;
  EXPECT_GT(std::stoull(match[1]), 0u) << run;
}

INSTANTIATE_TEST_SUITE_P(Builds, DeltaScenarios, testing::ValuesIn(AllBuilds()), BuildName);

}  // namespace
}  // namespace scenarios
