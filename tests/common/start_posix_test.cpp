// Start without an Updater on Linux: the message on the terminal front end, and the GTK dialog
// closed by a key press as a player would close it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnvironment;
using testsupport::TempFolder;

namespace {

extern "C" char** environ;

class StartWithoutUpdater : public testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(testsupport::ProgramFolder() / "Start", start);
    // The GTK front end ships beside the program, as in a player's game folder.
    fs::copy_file(testsupport::ProgramFolder() / "libkestrune-gtk.so", game / "libkestrune-gtk.so");
  }
  TempFolder game;
  fs::path start = game / "Start";
};

// Runs `command` through the shell and returns what it printed on standard output.
std::string Output(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

TEST_F(StartWithoutUpdater, TellsThePlayerOnTheTerminalAndExitsWithZero) {
  const fs::path errors = game / "stderr.txt";
  const std::string command = "cd / && KESTRUNE_UPDATER_UI=text '" + start.string() +
                              "' </dev/null 2>'" + errors.string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testsupport::ReadFile(errors),
            "Auto Update: Game files are corrupt, please reinstall the game.\n");
}

TEST_F(StartWithoutUpdater, ShowsAGtkMessageThatReturnCloses) {
  const auto display = testsupport::GetEnvironment("DISPLAY");
  if (!display || display->empty() || std::system("xdpyinfo >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no X display (DISPLAY)";
  if (Output("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  ScopedEnvironment ui("KESTRUNE_UPDATER_UI", "gtk");

  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(start.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&pid, start.c_str(), nullptr, nullptr, argv, environ), 0);
  const std::string search = "xdotool search --all --pid " + std::to_string(pid) +
                             " --name '^Auto Update$' 2>/dev/null";

  std::string window;
  for (int i = 0; i < 300 && window.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    window = Output(search);
  }
  EXPECT_FALSE(window.empty()) << "no window titled \"Auto Update\" appeared";
  if (!window.empty()) window = window.substr(0, window.find('\n'));

  // Return until Start has ended: the first key may arrive before the dialog takes input.
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    if (i % 20 == 0 && !window.empty())
      std::system(("xdotool windowfocus --sync " + window + " key Return 2>/dev/null").c_str());
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "Start did not end after Return";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
