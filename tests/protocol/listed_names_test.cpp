// The rules for listed names that both sides hold: the clients' working files per platform, and
// what the server therefore leaves out of every listing.
#include "protocol/listed_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/client_files.h"

namespace {

TEST(ListedNames, ReservedNamesAreTheClientsWorkingFilesInTheGameFolder) {
  for (const Platform platform : kPlatforms) {
    SCOPED_TRACE(std::string(PlatformValue(platform)));
    const std::string updater2(clientfiles::Updater2File(platform));
    for (const std::string& name : {std::string("temp.dat"), std::string("TEMP.DAT"), std::string("./temp.dat"),
                                    std::string("Settings2.dat"), updater2, std::string("Updater.lock"),
                                    std::string("Settings.dat.new"), std::string("temp.dat.move"),
                                    std::string("maps/temp.dat.move"), std::string("Digests.dat"),
                                    std::string("digests.new"), std::string("temp1.dat"), std::string("Temp15.dat"),
                                    std::string("temp.dat.part"), std::string("temp7.dat.part.new")}) {
      EXPECT_TRUE(IsReservedName(platform, name)) << name;
    }
    for (const char* name : {"maps/temp.dat", "temp.dat.bak", "Settings.dat", "a.pak", "", "temp", "maps/digests.dat",
                             "temp16.dat", "temp01.dat", "maps/temp1.dat.part"}) {
      EXPECT_FALSE(IsReservedName(platform, name)) << name;
    }
    // Win32 opens "temp.dat. " as temp.dat; on Linux it is a file of its own.
    EXPECT_EQ(IsReservedName(platform, "temp.dat. "), IsWindowsPlatform(platform));
    EXPECT_EQ(IsReservedName(platform, "Updater2.exe"), IsWindowsPlatform(platform));
    EXPECT_EQ(IsReservedName(platform, "Updater2"), !IsWindowsPlatform(platform));
  }
}

// A name any of our clients keeps for itself is never listed, whichever platform's folder holds it.
TEST(ListedNames, TheServerLeavesOutEveryClientsWorkingFiles) {
  for (const char* name : {"digests.dat", "Updater2", "Updater2.exe", "Updater.exe.new", "Updater.new", "temp3.dat.part",
                           "sub/temp.dat.move", "release.new. "}) {
    EXPECT_TRUE(IsClientWorkingFile(name)) << name;
  }
  for (const char* name : {"Updater", "Updater.exe", "Settings.dat", "sub/digests.dat", "temp.dat.exe", "game.pak"}) {
    EXPECT_FALSE(IsClientWorkingFile(name)) << name;
  }
}

TEST(ListedNames, WhatNoListingCarries) {
  const std::vector<std::pair<std::string, bool>> listable = {
      {"a,b", false}, {"a\nb", false}, {"a\rb", false}, {"a\\b", false}, {"c:d", false}, {"plain.txt", true},
  };
  for (const auto& [name, expected] : listable) {
    EXPECT_EQ(!WhyNotListable(name, true), expected) << name;
    EXPECT_EQ(!WhyNotListable(name, false), expected) << name;
  }
  // The download file's name is kept free at any depth, for files only.
  EXPECT_TRUE(WhyNotListable("Temp.Dat", true));
  EXPECT_FALSE(WhyNotListable("Temp.Dat", false));
}

TEST(ListedNames, ShapeAndCharactersOfANameInTheGameFolder) {
  struct Row {
    const char* name;
    bool linux;
    bool windows;
  };
  const Row rows[] = {
      {"a.bin", true, true},       {"sub/a.bin", true, true},     {"", false, false},
      {"/etc/passwd", false, false}, {"../x", false, false},      {"sub/../../x", false, false},
      {"sub/", false, false},      {"sub/.", false, false},       {"..hidden..", true, true},
      {"a\\b", true, false},       {"C:x", true, false},          {"a*b", true, false},
      {"tab\tname", true, false},  {"temp.dat", false, false},    {"Updater2", false, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsAcceptableListedName(Platform::Linux, row.name), row.linux) << row.name;
    EXPECT_EQ(IsAcceptableListedName(Platform::WinXP, row.name), row.windows) << row.name;
    EXPECT_EQ(IsAcceptableListedName(Platform::Win64, row.name), row.windows) << row.name;
  }
}

TEST(Platforms, ValuesAndTheUpdatersTheyGet) {
  for (const Platform platform : kPlatforms) EXPECT_EQ(PlatformFromValue(PlatformValue(platform)), platform);
  EXPECT_FALSE(PlatformFromValue("linux"));
  EXPECT_FALSE(PlatformFromValue("Win32"));
  EXPECT_EQ(clientfiles::UpdaterFile(Platform::WinXP), "Updater.exe");
  EXPECT_EQ(clientfiles::UpdaterFile(Platform::Win64), "Updater.exe");
  EXPECT_EQ(clientfiles::UpdaterFile(Platform::Linux), "Updater");
}

}  // namespace
