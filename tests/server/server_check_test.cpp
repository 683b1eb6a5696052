// `update-server check`: every limit of the client and every refused name is named, one line
// each; a clean root passes.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/server_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

void Put(const fs::path& file, const std::string& bytes = "content") {
  fs::create_directories(file.parent_path());
  WriteFile(file, bytes);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// What every platform folder needs: its Updater and the settings file beside it.
void MakeGame(const fs::path& platformFolder, const std::string& updater = "Updater") {
  Put(platformFolder / "base" / updater, "#!/bin/sh\n");
  Put(platformFolder / "base/Settings.dat", "game=Alpha\ngame_exe=Game\n");
}

// A game that passes: Alpha/Linux/base with an Updater, its settings and a nested file.
void MakeCleanGame(const fs::path& root) {
  MakeGame(root / "Alpha/Linux");
  Put(root / "Alpha/Linux/base/data/level one.dat", std::string(1000, 'x'));
}

TEST(ServerCheck, CleanRootPasses) {
  TempFolder root;
  MakeCleanGame(root.path());
  MakeGame(root / "Alpha/WinXP", "Updater.exe");
  MakeGame(root / "Alpha/Win64", "UPDATER.EXE");  // clients look the name up without regard to case
  MakeGame(root / "Beta/Linux");
  Put(root / "Beta/Linux" / std::string(63, 'd') / std::string(60, 'f'));  // at the limits
  const CommandResult result = RunServerCommand({"check", "--root", root.path().string()});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  EXPECT_EQ(result.output, "ok: 2 game(s), 4 listing(s), 10 file(s) within the client's limits\n");
}

struct Violation {
  const char* name;
  std::function<void(const fs::path& root)> make;
  std::vector<std::string> expected;  // each must be found in its own line of the output
};

TEST(ServerCheck, NamesEachViolationOnItsOwnLine) {
  const std::string longName(128, 'n');
  const std::string longDir(64, 'd');
  const std::string longGame(128, 'g');
  // 120 raw bytes are within a field, but 60 spaces grow to 180 bytes in the request target.
  const std::string spaced = std::string(60, ' ') + std::string(60, 's');
  const std::string folder(100, 'p');
  const std::string deep = folder + "/" + folder + "/" + folder + "/" + folder + "/" + std::string(90, 'q');
  const std::vector<Violation> cases = {
      {"listing over 10240 bytes without an Updater to point earlier clients to",
       [](const fs::path& root) {
         MakeGame(root / "Beta/Linux");
         fs::remove(root / "Beta/Linux/base/Updater");
         for (int i = 0; i < 120; ++i) Put(root / "Beta/Linux/base" / (std::string(60, 'f') + std::to_string(i)));
       },
       {"Beta/Linux: listing is 11", "Beta/Linux: no \"Updater\" entry"}},
      {"no Updater entry", [](const fs::path& root) { Put(root / "Beta/Linux/base/Settings.dat"); },
       {"Beta/Linux: no \"Updater\" entry"}},
      {"the Windows name on Linux, the Linux name on Win64",
       [](const fs::path& root) {
         MakeGame(root / "Beta/Linux", "Updater.exe");
         MakeGame(root / "Beta/Win64", "Updater");
       },
       {"Beta/Linux: no \"Updater\" entry", "Beta/Win64: no \"Updater.exe\" entry"}},
      {"no settings file", [](const fs::path& root) { Put(root / "Beta/WinXP/base/Updater.exe"); },
       {"Beta/WinXP: no \"Settings.dat\" entry"}},
      {"file name over 127 bytes",
       [&](const fs::path& root) { Put(root / "Alpha/Linux/base/sub" / longName.substr(4)); },
       {"Alpha/Linux/base/sub/" + longName.substr(4) + ": file name is 128 bytes"}},
      {"directory name over 63 bytes",
       [&](const fs::path& root) { Put(root / "Alpha/Linux" / longDir / "f"); },
       {"Alpha/Linux/" + longDir + ": directory name is 64 bytes"}},
      {"path past every line limit, the open form's too",
       [&](const fs::path& root) { Put(root / "Alpha/Linux/base" / deep); },
       {"Alpha/Linux/base/" + deep + ": file name is 494 bytes", "Alpha/Linux/base/" + deep + ": listing line is 527",
        "Alpha/Linux/base/" + deep + ": listing line of the open form (listing=3, its fields at their widest) is 708 "
                                     "bytes; the client takes at most 511",
        "Alpha/Linux/base/" + deep + ": file request target"}},
      {"request target over 255 bytes",
       [&](const fs::path& root) { Put(root / "Alpha/Linux/base" / spaced); },
       {"Alpha/Linux/base/" + spaced + ": file request target is 306 bytes"}},
      {"game name over 127 bytes",
       [&](const fs::path& root) { MakeGame(root / longGame / "Linux"); },
       {longGame + "/Linux: game name is 128 bytes"}},
      {"temp.dat at any depth",
       [](const fs::path& root) { Put(root / "Alpha/Linux/base/deep/er/Temp.Dat"); },
       {"Alpha/Linux/base/deep/er/Temp.Dat: \"temp.dat\""}},
      {"the client's record of digests",
       [](const fs::path& root) { Put(root / "Alpha/Linux/base/Digests.dat"); },
       {"Alpha/Linux/base/Digests.dat: a name the client keeps for its own working files"}},
      {"a partial download's record", [](const fs::path& root) { Put(root / "Alpha/Linux/base/temp3.dat.part"); },
       {"Alpha/Linux/base/temp3.dat.part: a name the client keeps"}},
      {"the Windows client's staged Updater", [](const fs::path& root) { Put(root / "Alpha/Linux/base/Updater2.exe"); },
       {"Alpha/Linux/base/Updater2.exe: a name the client keeps"}},
      {"backslash", [](const fs::path& root) { Put(root / "Alpha/Linux/base/a\\b.txt"); },
       {"Alpha/Linux/base/a\\b.txt: name contains a backslash"}},
      {"colon", [](const fs::path& root) { Put(root / "Alpha/Linux/base/c:d.txt"); },
       {"Alpha/Linux/base/c:d.txt: name contains a colon"}},
      {"comma in a folder", [](const fs::path& root) { Put(root / "Alpha/Linux/base/e,f/g.txt"); },
       {"Alpha/Linux/base/e,f: name contains a comma"}},
      {"line break", [](const fs::path& root) { Put(root / "Alpha/Linux/base/h\ni.txt"); },
       {"Alpha/Linux/base/h\\x0Ai.txt: name contains a line break"}},
      {"directory without files", [](const fs::path& root) { fs::create_directories(root / "Alpha/Linux/hollow/inner"); },
       {"Alpha/Linux/hollow: directory holds no files"}},
      {"file outside any directory", [](const fs::path& root) { Put(root / "Alpha/Linux/stray.txt"); },
       {"Alpha/Linux/stray.txt: file outside any directory"}},
      {"link out of the root",
       [](const fs::path& root) { fs::create_symlink("/etc/hostname", root / "Alpha/Linux/base/host"); },
       {"Alpha/Linux/base/host: symbolic link leads out of the root"}},
      {"platform without directories",
       [](const fs::path& root) { fs::create_directories(root / "Gamma/Linux"); },
       {"Gamma/Linux: listing names no directory"}},
  };
  for (const Violation& violation : cases) {
    SCOPED_TRACE(violation.name);
    TempFolder root;
    MakeCleanGame(root.path());
    violation.make(root.path());
    const CommandResult result = RunServerCommand({"check", "--root", root.path().string()});
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> lines = Lines(result.output);
    EXPECT_EQ(lines.size(), violation.expected.size()) << result.output;
    for (const std::string& expected : violation.expected) {
      bool found = false;
      for (const std::string& line : lines) found = found || line.rfind(expected, 0) == 0;
      EXPECT_TRUE(found) << "missing \"" << expected << "\" in:\n" << result.output;
    }
    EXPECT_NE(result.errors.find("problem"), std::string::npos) << result.errors;
  }
}

TEST(ServerCheck, NamesHiddenNamesItSkippedAndPasses) {
  TempFolder root;
  MakeCleanGame(root.path());
  Put(root / "Alpha/Linux/base/.git/config");
  Put(root / "Alpha/Linux/base/data/.htpasswd");
  const CommandResult result = RunServerCommand({"check", "--root", root.path().string()});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  EXPECT_EQ(result.output,
            "warning: Alpha/Linux/base/.git: hidden name; not published\n"
            "warning: Alpha/Linux/base/data/.htpasswd: hidden name; not published\n"
            "ok: 1 game(s), 1 listing(s), 3 file(s) within the client's limits\n");
}

TEST(ServerCheck, FailsGameFoldersThatLeadOutOfTheRoot) {
  TempFolder top;
  const fs::path root = top / "srv";
  MakeCleanGame(root);
  MakeGame(top / "releases/r1/Beta/Linux");
  fs::create_symlink(top / "releases/r1/Beta", root / "Beta");
  fs::create_directories(root / "Gamma");
  fs::create_symlink("../../releases/r1/Beta/Linux", root / "Gamma/Linux");
  const CommandResult result = RunServerCommand({"check", "--root", root.string()});
  EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
  const std::vector<std::string> lines = Lines(result.output);
  ASSERT_EQ(lines.size(), 2u) << result.output;
  EXPECT_EQ(lines[0].rfind("Beta: folder leads out of the root", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("Gamma/Linux: folder leads out of the root", 0), 0u) << lines[1];
}

TEST(ServerCheck, WarnsAboutWhatPlayersGetInARoundaboutWayAndPasses) {
  TempFolder root;
  MakeCleanGame(root.path());
  for (int i = 0; i < 150; ++i) Put(root / "Alpha/Linux/base/many" / (std::string(60, 'f') + std::to_string(i)));
  MakeGame(root / "Alpha/Mac");
  const CommandResult result = RunServerCommand({"check", "--root", root.path().string()});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  const std::vector<std::string> lines = Lines(result.output);
  ASSERT_EQ(lines.size(), 3u) << result.output;
  EXPECT_EQ(lines[0].rfind("warning: Alpha/Linux: listing is 1", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("clients without \"listing=2\" read at most 10240, so they are answered with only "
                          "\"Updater\" and \"Settings.dat\""),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("warning: Alpha/Mac: no client asks for platform \"Mac\"", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("ok: ", 0), 0u) << lines[2];
}

TEST(ServerCheck, RefusesAMissingRoot) {
  TempFolder root;
  const CommandResult result = RunServerCommand({"check", "--root", (root / "missing").string()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.errors.find("--root"), std::string::npos) << result.errors;
}

}  // namespace
