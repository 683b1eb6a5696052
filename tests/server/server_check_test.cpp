// `update-server check`: every limit of the client and every refused name is named, one line
// each; a clean root passes.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/server_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::Put;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

// Splits output into lines at each '\n'; a trailing newline adds no empty last line, since the
// loop stops once start reaches the end. For example "a\nb\n" gives {"a", "b"}, and empty text
// gives no lines. Text with no final newline keeps its last piece: find returns npos, substr takes
// the rest, and the loop breaks.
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

// What every platform folder needs: its Updater, the settings file beside it, and the game's
// program that the settings name.
void MakeGame(const fs::path& platformFolder, const std::string& updater = "Updater") {
  // The game name is the platform folder's parent: for root/Alpha/Linux, parent_path is
  // root/Alpha, so the settings say game=Alpha. That is a game under this root, which the
  // published-settings check requires.
  const std::string game = platformFolder.parent_path().filename().string();
  Put(platformFolder / "base" / updater, "#!/bin/sh\n");
  // game_exe=Game names the file written next, so the settings lead to a program the tree holds.
  Put(platformFolder / "base/Settings.dat", "game=" + game + "\ngame_exe=Game\n");
  Put(platformFolder / "base/Game", "#!/bin/sh\n");
}

// A game that passes: Alpha/Linux/base with an Updater, its settings and a nested file.
void MakeCleanGame(const fs::path& root) {
  MakeGame(root / "Alpha/Linux");
  // The space in the name and the nested data folder are exercised even by the clean tree. Any
  // error a case reports therefore comes from what that case adds.
  Put(root / "Alpha/Linux/base/data/level one.dat", std::string(1000, 'x'));
}

// Expected counts: Alpha/Linux holds 4 files (the three from MakeGame plus the level), WinXP and
// Win64 hold 3 each, and Beta/Linux holds 3 plus the long-named one. That makes 14 files in 4
// listings under 2 games.
TEST(ServerCheck, CleanRootPasses) {
  TempFolder root;
  MakeCleanGame(root.path());
  MakeGame(root / "Alpha/WinXP", "Updater.exe");
  MakeGame(root / "Alpha/Win64", "UPDATER.EXE");  // clients look the name up without regard to case
  MakeGame(root / "Beta/Linux");
  // A 63-byte directory name passes, while the violation cases below fail one of 64 bytes.
  Put(root / "Beta/Linux" / std::string(63, 'd') / std::string(60, 'f'));  // at the limits
  const CommandResult result = RunServerCommand({"check", "--root", root.path().string()});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  EXPECT_EQ(result.output, "ok: 2 game(s), 4 listing(s), 14 file(s) within the client's limits\n");
}

// A setup that breaks the clean game in one way, and the start of each error line it must cause.
// Text after the prefix, such as the limit, is not compared.
struct Violation {
  const char* name;
  std::function<void(const fs::path& root)> make;
  std::vector<std::string> expected;  // each must be found in its own line of the output
};

TEST(ServerCheck, NamesEachViolationOnItsOwnLine) {
  // longName.substr(4) is 124 bytes, and "sub/" in front makes the 128 the expected message
  // reports. The file name is measured from inside the top directory, base here.
  const std::string longName(128, 'n');
  const std::string longDir(64, 'd');
  const std::string longGame(128, 'g');
  // 120 raw bytes are within a field, but 60 spaces grow to 180 bytes in the request target.
  const std::string spaced = std::string(60, ' ') + std::string(60, 's');
  // deep is four 100-byte folders, four slashes and a 90-byte name: 400 + 4 + 90 = 494 bytes, the
  // file name length expected below.
  const std::string folder(100, 'p');
  const std::string deep = folder + "/" + folder + "/" + folder + "/" + folder + "/" + std::string(90, 'q');
  // Every expected string is the start of an error line, and a case must produce exactly as many
  // lines as it lists.
  const std::vector<Violation> cases = {
      {"listing over 10240 bytes without an Updater to point earlier clients to",
       [](const fs::path& root) {
         MakeGame(root / "Beta/Linux");
         fs::remove(root / "Beta/Linux/base/Updater");
         // 120 files with 61 to 63 byte names push the Beta/Linux listing past 10240 bytes
         // ("listing is 11..."). Removing the Updater makes this an error; the warning test below
         // keeps an Updater and only gets a warning.
         for (int i = 0; i < 120; ++i) Put(root / "Beta/Linux/base" / (std::string(60, 'f') + std::to_string(i)));
       },
       {"Beta/Linux: listing is 11", "Beta/Linux: no \"Updater\" entry"}},
      {"no Updater entry",
       [](const fs::path& root) {
         MakeGame(root / "Beta/Linux");
         // Settings.dat and Game are still there, so the only finding is the missing Updater.
         fs::remove(root / "Beta/Linux/base/Updater");
       },
       {"Beta/Linux: no \"Updater\" entry"}},
      {"the Windows name on Linux, the Linux name on Win64",
       [](const fs::path& root) {
         // Each platform expects its own Updater name: the Linux one needs "Updater" and Win64
         // needs "Updater.exe". Swapping them fails both listings.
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
      {"the Windows client's staged Updater",
       [](const fs::path& root) {
         // Win64 is given its own Updater.exe first, so the only error is the staged Updater2.exe.
         MakeGame(root / "Beta/Win64", "Updater.exe");
         Put(root / "Beta/Win64/base/Updater2.exe");
       },
       {"Beta/Win64/base/Updater2.exe: a name the client keeps"}},
      {"a folder where the client's own file belongs",
       [](const fs::path& root) { Put(root / "Alpha/Linux/base/temp.dat/x"); },
       {"Alpha/Linux/base/temp.dat/x: a name the client keeps"}},
      {"the same as Win32 reads it",
       [](const fs::path& root) {
         // Win32 drops trailing dots and spaces from a name, so "UPDATER.LOCK. " and
         // "Digests.Dat." count as reserved names on a Windows platform.
         MakeGame(root / "Beta/WinXP", "Updater.exe");
         Put(root / "Beta/WinXP/base/UPDATER.LOCK. /y");
         Put(root / "Beta/WinXP/base/Digests.Dat./z");
       },
       {"Beta/WinXP/base/Digests.Dat./z: a name the client keeps", "Beta/WinXP/base/UPDATER.LOCK. /y: a name"}},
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
  // Each case gets a fresh root with the clean game, so the findings come only from
  // violation.make.
  for (const Violation& violation : cases) {
    SCOPED_TRACE(violation.name);
    TempFolder root;
    MakeCleanGame(root.path());
    violation.make(root.path());
    const CommandResult result = RunServerCommand({"check", "--root", root.path().string()});
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> lines = Lines(result.output);
    // An equal count makes sure no extra errors or warnings come along with the expected ones.
    EXPECT_EQ(lines.size(), violation.expected.size()) << result.output;
    for (const std::string& expected : violation.expected) {
      bool found = false;
      // rfind with position 0 only matches at the start, so this tests whether the line begins
      // with "error: " plus the expected text.
      for (const std::string& line : lines) found = found || line.rfind("error: " + expected, 0) == 0;
      EXPECT_TRUE(found) << "missing \"" << expected << "\" in:\n" << result.output;
    }
    // Besides the per-finding lines on stdout, a failed check also writes a summary mentioning
    // "problem" to stderr.
    EXPECT_NE(result.errors.find("problem"), std::string::npos) << result.errors;
  }
}

// Hidden names are skipped with a warning rather than failed. They are not counted, so the total
// stays at the clean game's 4 files.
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
            "ok: 1 game(s), 1 listing(s), 4 file(s) within the client's limits\n");
}

// The clean game sits in top/srv, and the folders the links lead to sit beside it in top/releases.
// Both links resolve outside the root.
TEST(ServerCheck, FailsGameFoldersThatLeadOutOfTheRoot) {
  TempFolder top;
  const fs::path root = top / "srv";
  MakeCleanGame(root);
  MakeGame(top / "releases/r1/Beta/Linux");
  // An absolute link for the whole game folder Beta is checked at the game level.
  fs::create_symlink(top / "releases/r1/Beta", root / "Beta");
  fs::create_directories(root / "Gamma");
  // A relative link at the platform level: from root/Gamma, "../../" reaches top, so it leads to
  // top/releases/r1/Beta/Linux, outside the root.
  fs::create_symlink("../../releases/r1/Beta/Linux", root / "Gamma/Linux");
  const CommandResult result = RunServerCommand({"check", "--root", root.string()});
  EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
  const std::vector<std::string> lines = Lines(result.output);
  ASSERT_EQ(lines.size(), 2u) << result.output;
  // Beta is reported before Gamma/Linux, and no other line appears, such as a missing listing.
  EXPECT_EQ(lines[0].rfind("error: Beta: folder leads out of the root", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("error: Gamma/Linux: folder leads out of the root", 0), 0u) << lines[1];
}

TEST(ServerCheck, WarnsAboutWhatPlayersGetInARoundaboutWayOnceAndPasses) {
  TempFolder root;
  MakeCleanGame(root.path());
  MakeGame(root / "Alpha/Win64", "Updater.exe");
  // 150 files with names of about 60 bytes push both listings past what earlier clients read. Both
  // keep an Updater and settings, so this is a warning and not an error.
  for (const char* platform : {"Linux", "Win64"})
    for (int i = 0; i < 150; ++i)
      Put(root / "Alpha" / platform / "base/many" / (std::string(60, 'f') + std::to_string(i)));
  // Mac is a platform no client asks for, which is only a warning; the tree still passes.
  MakeGame(root / "Alpha/Mac");
  const CommandResult result = RunServerCommand({"check", "--root", root.path().string()});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  const std::vector<std::string> lines = Lines(result.output);
  // The three lines are the Mac warning, one combined warning for both oversized listings, and the
  // ok line.
  ASSERT_EQ(lines.size(), 3u) << result.output;
  EXPECT_EQ(lines[0].rfind("warning: Alpha/Mac: no client asks for platform \"Mac\"", 0), 0u) << lines[0];
  // Every listing past what earlier clients read, in one warning that says what it means.
  EXPECT_EQ(lines[1].rfind("warning: Alpha/Linux (1", 0), 0u) << lines[1];
  // Both listings appear in the one warning, each with its size in bytes.
  EXPECT_NE(lines[1].find(" bytes), Alpha/Win64 (1"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("clients without \"listing=2\" read, so such clients get only the Updater and "
                          "Settings.dat"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("Nothing to do"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("ok: ", 0), 0u) << lines[2];
}

// Large files whose bytes look compressed as one stream are named, once each, as a warning: by
// their format or by high entropy throughout. A zip of several members, media and small files pass.
TEST(ServerCheck, WarnsOnceAboutLargeFilesCompressedAsOneStream) {
  // A fixed seed gives the same noise on every run, so the entropy-based results are repeatable.
  std::mt19937 random(3);
  const auto noise = [&random](std::size_t size) {
    std::string bytes(size, '\0');
    // Each 32-bit value is cut to its low byte, which gives bytes spread over the whole range,
    // i.e. high entropy.
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };
  // A zip archive's end record counting `members`.
  const auto zipEnd = [](char members) { return std::string("PK\x05\x06\0\0\0\0", 8) + members + '\0' + members +
                                                 std::string(11, '\0'); };
  // 2 << 20 is 2097152 bytes, 2 MiB.
  const std::size_t large = 2u << 20;
  struct Case {
    std::string name;
    std::string bytes;
    const char* kind;  // in the warning; none when it passes
  };
  // Which cases pass: many.zip has three members, music.ogg is media, level.dat is almost all one
  // repeated byte, and small.xz is only about 100 kB. Each shows one reason a file is not warned
  // about.
  const std::vector<Case> cases = {
      {"noise.pak", noise(large), "high entropy throughout"},
      {"assets.gz", std::string("\x1F\x8B\x08", 3) + noise(large), "gzip"},
      {"one.zip", std::string("PK\x03\x04", 4) + noise(large) + zipEnd(1), "zip of one member"},
      {"many.zip", std::string("PK\x03\x04", 4) + noise(large) + zipEnd(3), nullptr},
      {"music.ogg", "OggS" + noise(large), nullptr},
      {"level.dat", std::string(large, 'x') + noise(4096), nullptr},
      {"small.xz", std::string("\xFD" "7zXZ\0", 6) + noise(100000), nullptr},
  };
  TempFolder root;
  MakeCleanGame(root.path());
  for (const Case& item : cases) Put(root / "Alpha/Linux/base/data" / item.name, item.bytes);
  // The hard link gives the noise.pak bytes a second name, same.pak. The line count below shows it
  // is not warned about a second time.
  fs::create_hard_link(root / "Alpha/Linux/base/data/noise.pak", root / "Alpha/Linux/base/data/same.pak");
  const CommandResult result = RunServerCommand({"check", "--root", root.path().string()});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  const std::vector<std::string> lines = Lines(result.output);
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string start = "warning: Alpha/Linux/base/data/" + item.name + ": looks compressed as one stream";
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    // A warning must appear exactly when kind is set, so a file meant to pass fails the test if it
    // is warned about.
    ASSERT_EQ(found != lines.end(), item.kind != nullptr) << result.output;
    if (item.kind) {
      EXPECT_NE(found->find(std::string("(") + item.kind + ")"), std::string::npos) << *found;
      EXPECT_NE(found->find("fetches the whole file"), std::string::npos) << *found;
    }
  }
  // Three warnings, the same bytes under a second name not among them, and the tree passes.
  EXPECT_EQ(lines.size(), 4u) << result.output;
  EXPECT_EQ(lines.back().rfind("ok: ", 0), 0u) << result.output;
}

// What the published Settings.dat tells players must lead somewhere: a game of this root and a
// program of the tree. Moving players to another game of the root stays possible, with a warning.
TEST(ServerCheck, HoldsThePublishedSettingsToTheTree) {
  // Each case writes Beta's settings and lists, in order, the starts of the expected output lines,
  // together with the exit code.
  struct Case {
    const char* name;
    const char* platform;
    std::string settings;
    std::vector<std::string> lines;  // each the start of one line of the output, in order
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"another game's name", "Linux", "game=Other\ngame_exe=Game\n",
       {"error: Beta/Linux/base/Settings.dat: game=Other is not a game under this root"}, 1},
      {"a program the tree does not hold", "Linux", "game=Beta\ngame_exe=NoSuch\n",
       {"error: Beta/Linux/base/Settings.dat: game_exe=NoSuch is not a file of the published tree"}, 1},
      {"no game line", "Linux", "game_exe=Game\n", {"error: Beta/Linux/base/Settings.dat: no game= line"}, 1},
      {"players moved to Alpha", "Linux", "game=Alpha\ngame_exe=Game\n",
       {"warning: Beta/Linux/base/Settings.dat: game=Alpha sends the players of Beta to another game", "ok: "}, 0},
      {"a program named as Windows finds it", "Win64", "game=Beta\ngame_exe=BIN\\game.EXE\n", {"ok: "}, 0},
      {"Linux minds the letter case", "Linux", "game=Beta\ngame_exe=bin/game.exe\n",
       {"error: Beta/Linux/base/Settings.dat: game_exe=bin/game.exe is not a file"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    MakeCleanGame(root.path());
    const fs::path platform = root / "Beta" / c.platform;
    // The Updater's name follows the platform, so the only findings come from Settings.dat.
    MakeGame(platform, std::string(c.platform) == "Linux" ? "Updater" : "Updater.exe");
    // bin/Game.exe is written with this letter case. The Win64 case finds it through
    // "BIN\game.EXE" (case-insensitive, backslash separator), and the Linux case does not find it
    // through "bin/game.exe".
    Put(platform / "base/bin/Game.exe");
    // Overwrites the settings MakeGame wrote with the case's own.
    Put(platform / "base/Settings.dat", c.settings);
    const CommandResult result = RunServerCommand({"check", "--root", root.path().string()});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output << result.errors;
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), c.lines.size()) << result.output;
    // Comparing index by index checks the order as well as the content of each line.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
  }
}

// --json gives scripts the same findings: the lines without their prefixes, and the counts.
TEST(ServerCheck, GivesTheSameFindingsAsJson) {
  TempFolder root;
  MakeCleanGame(root.path());
  Put(root / "Alpha/Linux/base/.git/config");
  // In JSON the "warning: " prefix is dropped; the counts and ok flag match the text form of the
  // same tree.
  EXPECT_EQ(RunServerCommand({"check", "--root", root.path().string(), "--json"}).output,
            "{\"ok\": true, \"games\": 1, \"listings\": 1, \"files\": 4, \"errors\": [], \"warnings\": "
            "[\"Alpha/Linux/base/.git: hidden name; not published\"]}\n");
  // game="Q" is not a game under the root, and its quotes must come out escaped inside the JSON
  // string.
  Put(root / "Alpha/Linux/base/Settings.dat", "game=\"Q\"\ngame_exe=Game\n");
  // The file name holds a byte that is not UTF-8 and a control byte. Lines write them as \xE9 and
  // \x01, and JSON escapes that backslash again.
  Put(root / "Alpha/Linux/base/caf\xE9\x01.txt");
  const CommandResult failed = RunServerCommand({"check", "--root", root.path().string(), "--json"});
  EXPECT_EQ(failed.exitCode, 1);
  // Quotes escaped; a control byte and a byte that is not UTF-8 written as text, as in the lines.
  EXPECT_NE(failed.output.find("\"ok\": false"), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("\"errors\": [\"Alpha/Linux/base/Settings.dat: game=\\\"Q\\\" is not a game"),
            std::string::npos)
      << failed.output;
  // In the C++ literal, each "\\\\" is one escaped backslash in the JSON, which reads back as the
  // text form of the lines.
  EXPECT_NE(failed.output.find("Alpha/Linux/base/caf\\\\xE9\\\\x01.txt"), std::string::npos) << failed.output;
}

// Names beyond ASCII pass; check says which clients install them under other names.
TEST(ServerCheck, WarnsAboutNamesEarlierClientsInstallUnderOtherNames) {
  TempFolder root;
  MakeCleanGame(root.path());
  MakeGame(root / "Alpha/WinXP", "Updater.exe");
  Put(root / "Alpha/WinXP/base/Level 02 \xE2\x80\x93 Fj\xC3\xB6rd/map.dat");
  // The same non-ASCII folder under Linux draws no warning, because the ANSI warning applies only
  // to Windows platforms.
  Put(root / "Alpha/Linux/base/Level 02 \xE2\x80\x93 Fj\xC3\xB6rd/map.dat");  // no Windows client reads it
  // The byte 0xE9 on its own is not valid UTF-8, which gives a different warning from a valid name
  // beyond ASCII.
  Put(root / "Alpha/Linux/base/caf\xE9.txt");  // Latin-1, not UTF-8
  const CommandResult result = RunServerCommand({"check", "--root", root.path().string()});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  const std::vector<std::string> lines = Lines(result.output);
  ASSERT_EQ(lines.size(), 3u) << result.output;
  // Alpha/Linux is reported before Alpha/WinXP, and the UTF-8 warning is the only finding for
  // Linux.
  EXPECT_EQ(lines[0],
            "warning: Alpha/Linux/base/caf\xE9.txt: name is not valid UTF-8: only earlier clients get it (in the "
            "classic listing), under a name of their system's choosing; rename it in UTF-8");
  EXPECT_EQ(lines[1],
            "warning: Alpha/WinXP/base/Level 02 \xE2\x80\x93 Fj\xC3\xB6rd/map.dat: name beyond ASCII: earlier "
            "Windows clients install it under another name (read in their ANSI code page); current clients install "
            "it as named");
  EXPECT_EQ(lines[2].rfind("ok: ", 0), 0u) << lines[2];
}

TEST(ServerCheck, RefusesAMissingRoot) {
  TempFolder root;
  const CommandResult result = RunServerCommand({"check", "--root", (root / "missing").string()});
  // A missing root exits with 2, unlike 1 for a tree with findings, and the message names the
  // --root option.
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.errors.find("--root"), std::string::npos) << result.errors;
}

}  // namespace
