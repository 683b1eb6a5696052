// What RunProgram and GetModuleFolder promise on Linux beyond the shared behaviour.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/process.h"
#include "common/text.h"
#include "tests/common/probe.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnvironment;
using testsupport::TempFolder;

namespace {

// The one-letter state of a process from /proc ('Z' for a zombie), or 0 when it is gone.
char ProcessState(const std::string& pid) {
  const std::string stat = testsupport::ReadFile("/proc/" + pid + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(RunProgramPosix, AProgramNotWaitedForLeavesNoZombie) {
  TempFolder folder;
  ScopedEnvironment record("KESTRUNE_PROBE_RECORD", (folder / "record.txt").string());
  EXPECT_EQ(RunProgram(probe::ProgramPath().wstring(), L"", L"", false), -1);
  ASSERT_TRUE(testsupport::WaitForFile(folder / "record.txt"));
  const std::string pid = probe::ReadRecord(folder / "record.txt")["pid"];
  ASSERT_FALSE(pid.empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ProcessState(pid) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ProcessState(pid), 0) << "process " << pid << " is still there";
}

TEST(RunProgramPosix, ParametersAreExactlyOneArgumentWhateverTheyHold) {
  TempFolder folder;
  ScopedEnvironment record("KESTRUNE_PROBE_RECORD", (folder / "record.txt").string());
  for (const std::string parameters : {"two words", "  spaced  ", "\"quoted\" 'and' $HOME \\ *"}) {
    SCOPED_TRACE(parameters);
    ASSERT_EQ(RunProgram(probe::ProgramPath().wstring(), L"", ToWide(parameters), true), 0);
    auto values = probe::ReadRecord(folder / "record.txt");
    EXPECT_EQ(values["argc"], "2");
    EXPECT_EQ(values["arg1"], parameters);
  }
}

// (On Windows the shell reports a missing file in a message box of its own.)
TEST(RunProgramPosix, NothingToStartGivesMinusOne) {
  TempFolder folder;
  EXPECT_EQ(RunProgram((folder / "Missing").wstring(), L"", L"", true), -1);
  EXPECT_EQ(RunProgram((folder / "Missing").wstring(), L"", L"", false), -1);
}

TEST(RunProgramPosix, ABareNameIsNeverSearchedOnPath) {
  TempFolder folder;
  testsupport::CurrentFolder current(folder.path());
  // "sh" exists on PATH but not here.
  EXPECT_EQ(RunProgram(L"sh", L"", L"-c 'exit 0'", true), -1);
}

TEST(RunProgramPosix, ExitStatusAndDeathBySignal) {
  TempFolder folder;
  const fs::path script = folder / "script";
  testsupport::WriteFile(script, "#!/bin/sh\ncase \"$1\" in kill) kill -9 $$;; *) exit \"$1\";; esac\n");
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_EQ(RunProgram(script.wstring(), L"", L"0", true), 0);
  EXPECT_EQ(RunProgram(script.wstring(), L"", L"200", true), 200);
  EXPECT_EQ(RunProgram(script.wstring(), L"", L"kill", true), -1);
}

TEST(ArgumentText, IsTheArgumentsJoinedBySingleSpaces) {
  char program[] = "Updater", a[] = "exec_update", b[] = "two  words", c[] = "";
  char* argv[] = {program, a, b, c, nullptr};
  EXPECT_EQ(GetArgumentText(1, argv), L"");
  EXPECT_EQ(GetArgumentText(2, argv), L"exec_update");
  EXPECT_EQ(GetArgumentText(4, argv), L"exec_update two  words ");
}

// A program at the root of the file system: the probe (linked statically) is the only file of a
// fresh root in a private user and mount namespace, with /proc bound in so /proc/self/exe reads.
TEST(ModuleFolderPosix, AProgramAtTheRootGetsTheRootAlone) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "user and mount namespaces are not available here";
  TempFolder root;
  fs::copy_file(probe::ProgramPath(), root / "Probe");
  fs::create_directory(root / "proc");
  fs::create_directory(root / "out");
  const std::string command =
      "unshare -rm sh -c 'mount --rbind /proc \"$0\"/proc && "
      "KESTRUNE_PROBE_RECORD=/out/record.txt chroot \"$0\" /Probe' '" + root.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto values = probe::ReadRecord(root / "out" / "record.txt");
  EXPECT_EQ(values["folder"], "/");
}

}  // namespace
