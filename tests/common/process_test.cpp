// RunProgram, GetModuleFolder and SetCurrentFolder with real processes, on both builds.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/process.h"
#include "common/text.h"
#include "tests/common/probe.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnvironment;
using testsupport::TempFolder;

namespace {

// Members are built in order, so the record path exists before the variable is set. On teardown
// the variable is restored before the folder is removed.
class RunProgramTest : public testing::Test {
 protected:
  TempFolder folder;
  fs::path record = folder / "record.txt";
  ScopedEnvironment recordVariable{"KESTRUNE_PROBE_RECORD", record.string()};
};

TEST_F(RunProgramTest, WaitReturnsTheExitCodeAndNoWaitReturnsMinusOne) {
  const fs::path program = probe::CopyTo(folder.path(), "Probe");
  ScopedEnvironment exitCode("KESTRUNE_PROBE_EXIT", "3");
  // When waited for, RunProgram returns the probe's exit code 3, and "ended" is already in the
  // record on return. Without waiting it returns -1 at once.
  EXPECT_EQ(RunProgram(program.wstring(), L"", L"", true), 3);
  EXPECT_EQ(probe::ReadRecord(record)["ended"], "1");

  fs::remove(record);
  EXPECT_EQ(RunProgram(program.wstring(), L"", L"", false), -1);
  // It did start: it writes its record on its own time.
  EXPECT_TRUE(testsupport::WaitForFile(record));
}

TEST_F(RunProgramTest, ParametersArriveAsTheArgumentText) {
  const fs::path program = probe::CopyTo(folder.path(), "Probe");
  for (const std::string parameters : {"exec_update", "exec_runsp", "two words", ""}) {
    SCOPED_TRACE(parameters);
    ASSERT_EQ(RunProgram(program.wstring(), L"", ToWide(parameters), true), 0);
    auto values = probe::ReadRecord(record);
    EXPECT_EQ(values["args"], parameters);
    // Parameters with a space may arrive as several arguments, so argc and arg1 are checked only
    // for single words; empty parameters give argc 1.
    if (parameters.find(' ') == std::string::npos) {
      EXPECT_EQ(values["argc"], parameters.empty() ? "1" : "2");
      EXPECT_EQ(values["arg1"], parameters);
    }
  }
}

// A bare name is found in the current folder. With no directory given the program runs there; with
// one given it runs there instead, while its module folder stays where the file lies.
TEST_F(RunProgramTest, BareNameResolvesInCurrentFolderAndDirectoryBecomesItsWorkingFolder) {
  probe::CopyTo(folder.path(), "Probe");
  const fs::path elsewhere = folder / "elsewhere";
  fs::create_directory(elsewhere);
  testsupport::CurrentFolder current(folder.path());
  const std::wstring bare = ToWide(testsupport::ExecutableName("Probe"));

  ASSERT_EQ(RunProgram(bare, L"", L"x", true), 0);
  auto values = probe::ReadRecord(record);
  EXPECT_TRUE(fs::equivalent(values["cwd"], folder.path()));
  EXPECT_TRUE(fs::equivalent(values["folder"], folder.path()));

  // The file is still found beside the caller, though the program runs in `elsewhere`.
  ASSERT_EQ(RunProgram(bare, elsewhere.wstring(), L"x", true), 0);
  values = probe::ReadRecord(record);
  EXPECT_TRUE(fs::equivalent(values["cwd"], elsewhere));
  EXPECT_TRUE(fs::equivalent(values["folder"], folder.path()));
}

TEST(ModuleFolder, IsTheTestProgramsFolderAndCanBeMadeCurrent) {
  const std::wstring folder = GetModuleFolder();
  ASSERT_FALSE(folder.empty());
  // The folder has no trailing separator of either kind.
  EXPECT_NE(folder.back(), L'/');
  EXPECT_NE(folder.back(), L'\\');
  EXPECT_TRUE(fs::equivalent(fs::path(folder), testsupport::TestProgramFolder()));

  TempFolder temp;
  testsupport::CurrentFolder restore(temp.path());
  EXPECT_TRUE(SetCurrentFolder(folder));
  EXPECT_TRUE(fs::equivalent(fs::current_path(), testsupport::TestProgramFolder()));
  // Failed calls leave the current folder where the successful one put it, and CurrentFolder
  // restores the test's own folder at the end.
  EXPECT_FALSE(SetCurrentFolder(L""));
  EXPECT_FALSE(SetCurrentFolder((temp / "missing").wstring()));
  EXPECT_TRUE(fs::equivalent(fs::current_path(), testsupport::TestProgramFolder()));
}

}  // namespace
