#pragma once
// The shared fixture of the engine's scenario tests: whole update runs in temp folders, each a
// separate EngineProbe process in the game folder, against the real update-server on loopback (or
// a scripted server where the real one cannot misbehave), for the Linux build and for each Windows
// build under Wine. The themes are the scenario_*_test.cpp files beside this one.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/run_outcome.h"
#include "tests/support/digest_fixtures.h"
#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

namespace scenarios {

namespace fs = std::filesystem;
using namespace testsupport;

struct Build {
  std::string name;
  fs::path probe;
  std::vector<std::string> prefix;  // Wine for the Windows build
  std::string platform;             // the platform value the build sends
  std::string updater;              // the Updater's file name on that platform
  std::string updater2;
};

// The Linux build and, where they were built, the Windows builds under Wine.
std::vector<Build> AllBuilds();
Build LinuxBuild();
std::string BuildName(const testing::TestParamInfo<Build>& info);

struct Outcome {
  int result = -1;
  int total = -1;
  int done = -1;
  std::string fault;  // the local cause the run names, if any
  std::string missing;  // "N NAME": the listed files missing after the run, and the first
  std::string bytes;  // "bytes=B of=T known=K steady=S" as the probe printed it
  std::string output;
};

// `count` different loopback ports that were free a moment ago (0 for one that could not be had).
std::vector<int> FreeLoopbackPorts(std::size_t count);
// Whether something accepts connections on the loopback port.
bool Accepts(int port);

// Everything below `folder` as a text: names, kinds, modes, link targets and contents. Two equal
// texts mean nothing there changed.
std::string TreeState(const fs::path& folder);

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
              std::map<std::string, std::string> environment = {});

  // A scripted server answering the listing with `listing` and files from `files/`.
  std::unique_ptr<BackgroundProgram> StartPeer(const std::string& listing, std::vector<std::string> extra = {});
  void PeerFile(const std::string& name, const std::string& bytes) {
    fs::create_directories((peerFolder / "files" / name).parent_path());
    WriteFile(peerFolder / "files" / name, bytes);
  }
  std::string PeerLog() { return fs::exists(peerFolder / "requests.log") ? ReadFile(peerFolder / "requests.log") : ""; }

  // The start of a download kept in download slot `slot`, with the record a stopped run leaves.
  void PlantPartial(int slot, const std::string& name, const std::string& md5, const std::string& bytes);
  // Our temporary files left in the game folder, by name; "" when there are none.
  std::string TemporaryFiles();
  // The requests for `file` in a peer log: "R<first byte>" with a range, "W" for the whole file.
  static std::string FileRequests(const std::string& log, const std::string& file);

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

// Linux only: what makes a file "in use" and what a killed process leaves are platform matters.
class LinuxEngine : public EngineScenarios {};

}  // namespace scenarios
