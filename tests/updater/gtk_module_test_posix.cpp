// GTK is loaded only as the module beside the programs: the programs do not link it, and a module
// that is missing, broken, of another build or only reachable through a search path leaves the
// terminal front end. (That the module's window and message box work is shown by the GTK tests of
// the Updater and Start.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Capture;
using testsupport::Child;
using testsupport::TempFolder;

namespace {

const std::regex kGtkLibrary(R"(\blib(gtk|gdk|glib|gobject|gio|pango|cairo|atk|harfbuzz)[-.])");

TEST(GtkModule, OnlyTheModuleLinksGtk) {
  for (const char* program : {"Updater", "Start"}) {
    const std::string libraries = Capture("ldd '" + (testsupport::ProgramFolder() / program).string() + "'");
    ASSERT_NE(libraries.find("libc.so"), std::string::npos) << program << ":\n" << libraries;
    EXPECT_FALSE(std::regex_search(libraries, kGtkLibrary)) << program << ":\n" << libraries;
  }
  const std::string module = Capture("ldd '" + (testsupport::ProgramFolder() / "libkestrune-gtk.so").string() + "'");
  EXPECT_TRUE(std::regex_search(module, kGtkLibrary)) << module;
}

TEST(GtkModule, WithoutAUsableModuleBesideItTheUpdaterUsesTheTerminal) {
  if (!testsupport::GetEnvironment("DISPLAY") || Capture("xdpyinfo >/dev/null 2>&1 && echo ok").empty())
    GTEST_SKIP() << "needs an X display (DISPLAY): without one the terminal is used anyway";

  const fs::path bin = testsupport::ProgramFolder();
  struct Case {
    const char* name;
    std::string besideProgram;  // what lies in the program's folder as libkestrune-gtk.so
    bool onSearchPaths;         // the real module in the current folder and on LD_LIBRARY_PATH
  };
  const Case cases[] = {
      {"missing", "", false},
      {"not a library", "garbage", false},
      {"from another build", "stale", false},
      {"only on search paths", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder game;
    TempFolder scratch;
    fs::copy_file(bin / "Updater", game / "Updater");
    const fs::path besideProgram = game / "libkestrune-gtk.so";
    if (c.besideProgram == "garbage")
      testsupport::WriteFile(besideProgram, "\x7f" "ELF but not really a library");
    else if (c.besideProgram == "stale")
      fs::copy_file(testsupport::TestProgramFolder() / "libstale-gtk-module.so", besideProgram);
    if (c.onSearchPaths) fs::copy_file(bin / "libkestrune-gtk.so", scratch / "libkestrune-gtk.so");

    std::map<std::string, std::string> env = {{"KESTRUNE_UPDATER_UI", "gtk"}};
    if (c.onSearchPaths) env["LD_LIBRARY_PATH"] = scratch.path().string();
    // No mode word: the "run Start" message, which a GTK box would keep open until answered.
    Child updater({(game / "Updater").string()}, env, scratch.path(), scratch / "out.txt");
    EXPECT_EQ(updater.Wait(20s), 0);
    EXPECT_EQ(testsupport::ReadFile(scratch / "out.txt"),
              "Auto Update: Please run Start to start the game.\n");
  }
}

}  // namespace
