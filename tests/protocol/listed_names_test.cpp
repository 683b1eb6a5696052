// The rules for listed names that both sides hold: the clients' working files per platform, and
// what the server therefore leaves out of every listing.
#include "protocol/listed_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/client_files.h"

namespace {

// For every platform, checks names that must count as reserved and names that must not. The
// reserved list covers case changes, a leading ./ and doubled slashes, numbered temp files,
// suffixed forms, and any path below such a name.
TEST(ListedNames, ReservedNamesAreTheClientsWorkingFilesInTheGameFolder) {
  for (const Platform platform : kPlatforms) {
    SCOPED_TRACE(std::string(PlatformValue(platform)));
    const std::string updater2(clientfiles::Updater2File(platform));
    for (const std::string& name : {std::string("temp.dat"), std::string("TEMP.DAT"), std::string("./temp.dat"),
                                    std::string("Settings2.dat"), updater2, std::string("Updater.lock"),
                                    std::string("Settings.dat.new"), std::string("temp.dat.move"),
                                    std::string("maps/temp.dat.move"), std::string("Digests.dat"),
                                    std::string("digests.new"), std::string("temp1.dat"), std::string("Temp15.dat"),
                                    std::string("temp.dat.part"), std::string("temp7.dat.part.new"),
                                    // A folder where a working file belongs, at any depth below it.
                                    std::string("temp.dat/x"), std::string("Digests.dat/y"),
                                    std::string("Updater.lock/y/z"), std::string("./release.dat//a"),
                                    std::string("temp3.dat.part/x"), updater2 + "/x"}) {
      EXPECT_TRUE(IsReservedName(platform, name)) << name;
    }
    // temp.dat counts only at the top (maps/temp.dat is free), while temp.dat.move counts under
    // maps too; Temp15.dat is reserved but temp16.dat and temp01.dat are not.
    for (const char* name : {"maps/temp.dat", "temp.dat.bak", "Settings.dat", "a.pak", "", "temp", "maps/digests.dat",
                             "temp16.dat", "temp01.dat", "maps/temp1.dat.part", "sub/temp.dat/x", "temp.datx/y",
                             "x/digests.dat/y"}) {
      EXPECT_FALSE(IsReservedName(platform, name)) << name;
    }
    // Win32 opens "temp.dat. " as temp.dat, and a folder "TEMP.DAT." as temp.dat; on Linux each
    // is a name of its own.
    EXPECT_EQ(IsReservedName(platform, "temp.dat. "), IsWindowsPlatform(platform));
    EXPECT_EQ(IsReservedName(platform, "TEMP.DAT./x"), IsWindowsPlatform(platform));
    EXPECT_EQ(IsReservedName(platform, "digests.dat . /y"), IsWindowsPlatform(platform));
    // Each platform reserves only its own updater copy's name: Updater2.exe on Windows and
    // Updater2 on Linux.
    EXPECT_EQ(IsReservedName(platform, "Updater2.exe"), IsWindowsPlatform(platform));
    EXPECT_EQ(IsReservedName(platform, "Updater2"), !IsWindowsPlatform(platform));
  }
}

// The server holds each platform folder to its client's rule, and a folder no client asks for to
// every client's.
TEST(ListedNames, TheServerLeavesOutThePlatformsWorkingFiles) {
  // One row per name, with whether each platform's client treats it as a working file.
  struct Row {
    const char* name;
    bool winxp;
    bool win64;
    bool linux;
  };
  const Row rows[] = {
      {"digests.dat", true, true, true},        {"Updater2.exe", true, true, false},
      {"Updater2", false, false, true},         {"Updater.exe.new", true, true, false},
      {"Updater.new", false, false, true},      {"temp3.dat.part", true, true, true},
      {"sub/temp.dat.move", true, true, true},  {"release.new. ", true, true, false},
      {"temp.dat/x", true, true, true},         {"TEMP.DAT. /x", true, true, false},
      {"Updater", false, false, false},         {"Updater.exe", false, false, false},
      {"Settings.dat", false, false, false},    {"sub/digests.dat", false, false, false},
      {"temp.dat.exe", false, false, false},    {"game.pak", false, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsClientWorkingFile("WinXP", row.name), row.winxp) << row.name;
    EXPECT_EQ(IsClientWorkingFile("Win64", row.name), row.win64) << row.name;
    EXPECT_EQ(IsClientWorkingFile("Linux", row.name), row.linux) << row.name;
    // Mac gets the union of the Windows and Linux rules; WinXP and Win64 agree in every row, so
    // the winxp column stands for both.
    EXPECT_EQ(IsClientWorkingFile("Mac", row.name), row.winxp || row.linux) << row.name;
  }
}

TEST(ListedNames, WhatNoListingCarries) {
  const std::vector<std::pair<std::string, bool>> listable = {
      {"a,b", false}, {"a\nb", false}, {"a\rb", false}, {"a\\b", false}, {"c:d", false}, {"plain.txt", true},
  };
  for (const auto& [name, expected] : listable) {
    // These names get the same verdict with the flag set and cleared; a non-empty result means the
    // name cannot be listed.
    EXPECT_EQ(!WhyNotListable(name, true), expected) << name;
    EXPECT_EQ(!WhyNotListable(name, false), expected) << name;
  }
  // The download file's name is kept free at any depth, for files only.
  EXPECT_TRUE(WhyNotListable("Temp.Dat", true));
  // Temp.Dat is refused with the flag set and allowed with it cleared, matching without regard to
  // case.
  EXPECT_FALSE(WhyNotListable("Temp.Dat", false));
}

TEST(ListedNames, ShapeAndCharactersOfANameInTheGameFolder) {
  struct Row {
    const char* name;
    bool linux;
    bool windows;
  };
  // Columns are Linux, then both Windows platforms. Backslash, colon, asterisk, tab and
  // trailing-dot forms pass on Linux only, while empty, absolute, escaping or trailing-slash names
  // pass nowhere.
  const Row rows[] = {
      {"a.bin", true, true},       {"sub/a.bin", true, true},     {"", false, false},
      {"/etc/passwd", false, false}, {"../x", false, false},      {"sub/../../x", false, false},
      {"sub/", false, false},      {"sub/.", false, false},       {"..hidden..", true, true},
      {"a\\b", true, false},       {"C:x", true, false},          {"a*b", true, false},
      {"tab\tname", true, false},  {"temp.dat", false, false},    {"Updater2", false, true},
      {"temp.dat/x", false, false}, {"TEMP.DAT./x", true, false}, {"Updater.lock/y", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsAcceptableListedName(Platform::Linux, row.name), row.linux) << row.name;
    EXPECT_EQ(IsAcceptableListedName(Platform::WinXP, row.name), row.windows) << row.name;
    EXPECT_EQ(IsAcceptableListedName(Platform::Win64, row.name), row.windows) << row.name;
  }
}

TEST(Platforms, ValuesAndTheUpdatersTheyGet) {
  // Every platform's value maps back to that platform; lookup is case-sensitive, so "linux" fails,
  // and "Win32" names no platform.
  for (const Platform platform : kPlatforms) EXPECT_EQ(PlatformFromValue(PlatformValue(platform)), platform);
  EXPECT_FALSE(PlatformFromValue("linux"));
  EXPECT_FALSE(PlatformFromValue("Win32"));
  // Both Windows platforms share the .exe updater name, and Linux's has no extension.
  EXPECT_EQ(clientfiles::UpdaterFile(Platform::WinXP), "Updater.exe");
  EXPECT_EQ(clientfiles::UpdaterFile(Platform::Win64), "Updater.exe");
  EXPECT_EQ(clientfiles::UpdaterFile(Platform::Linux), "Updater");
}

}  // namespace
