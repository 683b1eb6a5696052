// `update-server bundle`: hostile game names reach the installer script only escaped, every
// bundle holds the published files in a folder named for the game, and a failed bundle leaves
// whatever stood at --out as it was.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/nsis_script.h"
#include "tests/server/server_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::ReadFile;
using testsupport::Put;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

bool HaveTool(const std::string& tool) {
  // Runs command -v through the shell with all output thrown away; the tool counts as present only
  // on exit status 0.
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A platform folder with what a player downloads first, spread over two directories as a
// publisher might, and a game file that stays out of the bundle.
void PublishClient(const fs::path& root, const std::string& game, const std::string& platform) {
  const fs::path folder = root / game / platform;
  // Settings.dat names the game, so a test can tell which game's file arrived.
  const std::string settings = "game=" + game + "\ngame_exe=Game\n";
  // Linux publishes its six files in base. The other platforms split two executables over base and
  // launch, so a bundle has to merge directories.
  if (platform == "Linux") {
    for (const char* name : {"Start", "Updater", "libkestrune-gtk.so", "Updater.png", "Start.desktop", "Start.png"})
      Put(folder / "base" / name, std::string("bytes of ") + name);
  } else {
    Put(folder / "base/Updater.exe", "MZ updater");
    Put(folder / "launch/Start.exe", "MZ start");
  }
  // Each platform gets Settings.dat in base.
  Put(folder / "base/Settings.dat", settings);
  // A game file that the bundle tests expect to stay out of every bundle.
  Put(folder / "data/level.pak", "level");
}

TEST(NsisScript, EscapesEveryValueOrRefusesIt) {
  struct Case {
    std::string value;
    std::optional<std::string> quoted;
  };
  const Case cases[] = {
      {"Alpha", "\"Alpha\""},
      {"Say \"hi\"", "\"Say $\\\"hi$\\\"\""},
      {"$INSTDIR${NSISDIR}$(y)", "\"$$INSTDIR$$${U+7B}NSISDIR}$$(y)\""},
      {"two\r\nlines\tand tab", "\"two$\\r$\\nlines$\\tand tab\""},
      {"ends with \\", "\"ends with \\\""},
      {"'quotes` and ;comment", "\"'quotes` and ;comment\""},
      {"Ärger \xE2\x82\xAC", "\"Ärger \xE2\x82\xAC\""},
      {std::string("nul\0here", 8), std::nullopt},
      {"bell\a", std::nullopt},
      {"delete\x7F", std::nullopt},
      {"latin-1 \xE4", std::nullopt},
      {"overlong \xC0\xAF", std::nullopt},
  };
  // NsisString quotes the value and escapes it: a quote becomes $\", a dollar $$, a brace after a
  // dollar ${U+7B}, and CR, LF and tab become $\r, $\n and $\t. A backslash and UTF-8 pass
  // unchanged; NUL, other control bytes, DEL and bytes that are not valid UTF-8 give nullopt.
  for (const Case& c : cases) EXPECT_EQ(NsisString(c.value), c.quoted) << c.value;
}

TEST(NsisScript, NamesTheFolderAsWindowsAllows) {
  const std::pair<std::string, std::string> cases[] = {
      {"Alpha", "Alpha"},     {"A:b/c\\d|e?f*g<h>i\"j", "A_b_c_d_e_f_g_h_i_j"},
      {"dots... ", "dots"},   {"CON", "CON_"},
      {"com1.save", "com1.save_"}, {"line\nbreak", "line_break"},
      {"...", "Game"},        {"$money", "$money"},
  };
  for (const auto& [game, folder] : cases) EXPECT_EQ(WindowsFolderName(game), folder) << game;
}

TEST(NsisScript, AHostileNameNeverEndsAStringOrNamesAVariable) {
  InstallerSpec spec;
  spec.game = "Evil\"\nSection\n$INSTDIR";
  spec.outFile = "/tmp/Setup.exe";
  spec.sourceFolder = "/tmp/files";
  spec.files = {"Start.exe", "Updater.exe", "Settings.dat"};
  spec.program = "Start.exe";
  spec.digestRecord = "digests.dat";
  std::string error;
  // The script is built from the spec alone; error is filled only on a refusal.
  const std::optional<std::string> script = WriteNsisScript(spec, error);
  ASSERT_TRUE(script) << error;
  // The quote and the newlines stay inside the Name string as escapes, and $INSTDIR arrives as the
  // literal $$INSTDIR.
  EXPECT_NE(script->find("Name \"Evil$\\\"$\\nSection$\\n$$INSTDIR\"\n"), std::string::npos) << *script;
  // The raw text that would open a new Section never appears.
  EXPECT_EQ(script->find("\nSection\n$INSTDIR"), std::string::npos);
  // The folder is named without what Windows refuses; the variables around it stay variables.
  EXPECT_NE(script->find("InstallDir \"$LOCALAPPDATA\\Programs\\Evil__Section_$$INSTDIR\"\n"), std::string::npos);

  // makensis's preprocessor, which expands "${...}" even after "$$", leaves the name as written.
  if (HaveTool("makensis")) {
    TempFolder folder;
    // Mixes a ${...} define, a $(...) language string and bare braces.
    spec.game = "${NSISDIR}{$(^Name)}";
    const std::optional<std::string> defines = WriteNsisScript(spec, error);
    ASSERT_TRUE(defines) << error;
    WriteFile(folder / "Setup.nsi", *defines);
    // -SAFEPPO makes makensis print its preprocessed script, so the test sees the text its
    // compiler would read.
    const CommandResult preprocessed = RunCommand("makensis", {"-SAFEPPO", (folder / "Setup.nsi").string()});
    // The doubled dollars survive, and the define is not expanded.
    EXPECT_NE(preprocessed.output.find("Name \"$${NSISDIR}{$$(^Name)}\"\n"), std::string::npos)
        << preprocessed.output << preprocessed.errors;
  }

  spec.game = "bell\a";
  // A bell has no escape, so the whole script is refused, with an error that points at the game's
  // name.
  EXPECT_FALSE(WriteNsisScript(spec, error));
  EXPECT_NE(error.find("the game's name"), std::string::npos) << error;
}

// A bundle of each kind holds the published files, and only those, in one folder named for the game.
TEST(Bundle, HoldsThePublishedFilesInAFolderNamedForTheGame) {
  // Skipped, not failed, on hosts without the archivers.
  if (!HaveTool("tar") || !HaveTool("zip") || !HaveTool("unzip")) GTEST_SKIP() << "needs tar, zip and unzip";
  TempFolder root;
  TempFolder out;
  PublishClient(root.path(), "Alpha", "Linux");
  PublishClient(root.path(), "Alpha", "Win64");
  struct Case {
    std::string platform;
    std::string file;
    std::vector<std::string> unpack;
    std::vector<std::string> names;
  };
  // The Linux tarball holds the seven base files, and the Win64 zip the two executables from base
  // and launch plus Settings.dat, flattened into one folder; data/level.pak is in neither.
  const Case cases[] = {
      {"Linux", "alpha.tar.gz", {"tar", "-xzf"},
       {"Start", "Updater", "Settings.dat", "libkestrune-gtk.so", "Updater.png", "Start.desktop", "Start.png"}},
      {"Win64", "alpha.zip", {"unzip", "-q"}, {"Start.exe", "Updater.exe", "Settings.dat"}},
  };
  for (const Case& c : cases) {
    const fs::path bundle = out / c.file;
    const CommandResult made = RunServerCommand(
        {"bundle", "--root", root.path().string(), "--game", "Alpha", "--platform", c.platform, "--out", bundle.string()});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    const fs::path unpacked = out / (c.platform + "-unpacked");
    fs::create_directories(unpacked);
    std::vector<std::string> unpack = c.unpack;
    unpack.push_back(bundle.string());
    // tar takes its target folder after -C, unzip after -d.
    unpack.insert(unpack.end(), {c.platform == "Linux" ? "-C" : "-d", unpacked.string()});
    // The first element is the program, and the rest become its arguments.
    const CommandResult opened = RunCommand(unpack[0], {unpack.begin() + 1, unpack.end()});
    ASSERT_EQ(opened.exitCode, 0) << opened.errors;
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(unpacked / "Alpha")) found.push_back(entry.path().filename());
    std::vector<std::string> expected = c.names;
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << c.platform;
    EXPECT_EQ(ReadFile(unpacked / "Alpha/Settings.dat"), "game=Alpha\ngame_exe=Game\n");
    if (c.platform == "Linux") {
      // Start and Updater must come out of the tarball with mode exactly 0755.
      EXPECT_TRUE(fs::status(unpacked / "Alpha/Start").permissions() == fs::perms(0755));
      EXPECT_TRUE(fs::status(unpacked / "Alpha/Updater").permissions() == fs::perms(0755));
    }
  }
  // Nothing is left beside the bundles.
  std::vector<std::string> left;
  // Only the two bundles and the two unpack folders may remain, so bundling left no temporary
  // files in out.
  for (const auto& entry : fs::directory_iterator(out.path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Linux-unpacked", "Win64-unpacked", "alpha.tar.gz", "alpha.zip"}));
}

// makensis takes every hostile name the tree can hold, and makes an installer of it.
TEST(Bundle, MakesASetupForHostileGameNames) {
  if (!HaveTool("makensis")) GTEST_SKIP() << "needs makensis (Debian's nsis)";
  TempFolder root;
  TempFolder out;
  const std::string names[] = {"Qu\"ote's `game`", "$INSTDIR${NSISDIR}$(^Name)", "Line\nBreak", "Über {Spiel} €"};
  for (const std::string& game : names) {
    // Every name is published under WinXP in the same root, with the same files as Alpha.
    PublishClient(root.path(), game, "WinXP");
    // Each run writes the same Setup.exe over the previous one.
    const fs::path setup = out / "Setup.exe";
    const CommandResult made = RunServerCommand(
        {"bundle", "--root", root.path().string(), "--game", game, "--platform", "WinXP", "--out", setup.string()});
    ASSERT_EQ(made.exitCode, 0) << game << ": " << made.errors;
    // The output must at least start with MZ, the header of a Windows executable.
    EXPECT_EQ(ReadFile(setup).substr(0, 2), "MZ") << game;
  }
}

// Each fault is told, and what stood at --out is left as it was.
TEST(Bundle, RefusesWhatCannotMakeAGoodBundleAndKeepsWhatStoodThere) {
  TempFolder root;
  TempFolder out;
  PublishClient(root.path(), "Alpha", "Linux");
  PublishClient(root.path(), "Alpha", "WinXP");
  // Each game in this root is wrong in one way: Beta lacks most Linux files, Signed has a signed
  // listing but no update_key=, Twice publishes Start from two directories, BadKey's key is not
  // base64, and the last name holds byte 0x01.
  Put(root.path() / "Beta/Linux/base/Updater", "updater");
  Put(root.path() / "Beta/Linux/base/Settings.dat", "game=Beta\ngame_exe=Game\n");
  Put(root.path() / "Signed/WinXP.listing", "a signed listing");
  PublishClient(root.path(), "Signed", "WinXP");
  Put(root.path() / "Twice/Linux/one/Start", "start");
  PublishClient(root.path(), "Twice", "Linux");
  PublishClient(root.path(), "BadKey", "Linux");
  Put(root.path() / "BadKey/Linux/base/Settings.dat", "game=BadKey\ngame_exe=Game\nupdate_key=not-a-key\n");
  PublishClient(root.path(), "Control\x01Name", "WinXP");

  struct Case {
    std::string game, platform, file;
    std::string says;
  };
  // Each case expects exit status 1 and a piece of its message.
  const Case cases[] = {
      {"Gamma", "Linux", "a.tar.gz", "no game \"Gamma\""},
      {"Alpha", "Win64", "a.zip", "Alpha has no Win64 folder"},
      {"Alpha", "Mac", "a.tar.gz", "none of WinXP, Win64, Linux"},
      {"Alpha", "Linux", "a.zip", "a Linux bundle is a .tar.gz"},
      {"Alpha", "WinXP", "a.tar.gz", "a Windows bundle is a Setup .exe or a .zip"},
      {"Beta", "Linux", "a.tar.gz", "does not publish Start, libkestrune-gtk.so, Updater.png, Start.desktop, Start.png"},
      {"Signed", "WinXP", "a.zip", "Signed/WinXP.listing is signed, but Signed/WinXP/base/Settings.dat has no update_key="},
      {"Twice", "Linux", "a.tar.gz", "Start is published twice"},
      {"BadKey", "Linux", "a.tar.gz", "update_key= line is not base64"},
      {"Control\x01Name", "WinXP", "a.exe", "the game's name holds a control character"},
  };
  for (const Case& c : cases) {
    // The Setup case needs makensis and is left out without it.
    if (c.file == "a.exe" && !HaveTool("makensis")) continue;
    const fs::path target = out / c.file;
    // The target is filled first, so a failed bundle that touched it is noticed.
    WriteFile(target, "what stood there");
    const CommandResult made = RunServerCommand({"bundle", "--root", root.path().string(), "--game", c.game,
                                                 "--platform", c.platform, "--out", target.string()});
    EXPECT_EQ(made.exitCode, 1) << c.game << "/" << c.platform;
    EXPECT_NE(made.errors.find(c.says), std::string::npos) << made.errors;
    EXPECT_EQ(ReadFile(target), "what stood there");
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out.path())) ++entries;
  // Only the three targets the cases write, a.tar.gz, a.zip and a.exe, may be in out.
  EXPECT_EQ(entries, 3u) << "a working folder was left behind";

  // A packager that is not installed is named, with its Debian package.
  const char* path = std::getenv("PATH");
  // An unset PATH is saved as empty and comes back as an empty value, not unset.
  const std::string saved = path ? path : "";
  // A folder that does not exist, so no packager can be found; PATH is restored straight after the
  // run, before any check.
  setenv("PATH", "/nonexistent", 1);
  const CommandResult without = RunServerCommand({"bundle", "--root", root.path().string(), "--game", "Alpha",
                                                  "--platform", "WinXP", "--out", (out / "a.exe").string()});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(without.exitCode, 1);
  EXPECT_NE(without.errors.find("makensis is not installed (Debian package nsis)"), std::string::npos)
      << without.errors;
}

}  // namespace
