// Start.desktop as a file manager launches it (GIO, as Nautilus does): from a game folder that is
// not the build's, with a space in its path, it starts Start there.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(DesktopEntry, StartsStartFromWhereverTheGameFolderIs) {
  testsupport::TempFolder temp;
  const fs::path game = temp / "My Games" / "Kestrune Deluxe";
  fs::create_directories(game);
  for (const char* file : {"Start", "Updater", "Start.desktop"})
    fs::copy_file(testsupport::ProgramFolder() / file, game / file);
  fs::copy_file(testsupport::TestProgramFolder() / "TestGame", game / "alpha.bin");
  testsupport::WriteFile(game / "Settings.dat", "game=Alpha\ngame_exe=alpha.bin\n");

  // No server answers: the installed game starts in single-player mode, in its own folder.
  g_setenv("KESTRUNE_UPDATER_UI", "text", TRUE);
  g_setenv("KESTRUNE_UPDATE_SERVER", "127.0.0.1:1", TRUE);
  GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename((game / "Start.desktop").c_str());
  ASSERT_NE(entry, nullptr);
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(entry), nullptr, nullptr, &error)) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(entry);

  ASSERT_TRUE(testsupport::WaitForGameLaunch(game / "game-started.txt"));
  auto launches = testsupport::ReadGameLaunches(game / "game-started.txt");
  for (int i = 0; i < 100 && launches.empty(); ++i) {  // the file is there before its line
    g_usleep(50'000);
    launches = testsupport::ReadGameLaunches(game / "game-started.txt");
  }
  ASSERT_EQ(launches.size(), 1u) << testsupport::ReadFile(game / "game-started.txt");
  EXPECT_EQ(launches[0].args, "exec_runsp");
  EXPECT_EQ(fs::path(launches[0].cwd), game);
}

}  // namespace
