// Start with an Updater beside it: a copy of Start and a probe named Updater in a fresh folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/names.h"
#include "common/process.h"
#include "tests/common/probe.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnvironment;
using testsupport::TempFolder;

namespace {

class StartTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(testsupport::ProgramFolder() / testsupport::ExecutableName("Start"), start);
    fs::copy_file(probe::ProgramPath(), game.path() / names::kUpdaterFile);
    fs::create_directory(elsewhere);
  }

  TempFolder game;
  fs::path start = game / testsupport::ExecutableName("Start");
  fs::path elsewhere = game / "elsewhere";
  fs::path record = game / "record.txt";
  ScopedEnvironment recordVariable{"KESTRUNE_PROBE_RECORD", record.string()};
};

TEST_F(StartTest, RunsUpdaterBesideItselfWithExecUpdateAndWaitsForIt) {
  // Started from another folder and given words of its own, which it must not pass on.
  testsupport::CurrentFolder current(elsewhere);
  ScopedEnvironment hold("KESTRUNE_PROBE_HOLD_MS", "700");
  EXPECT_EQ(RunProgram(start.wstring(), L"", L"some words", true), 0);

  auto values = probe::ReadRecord(record);
  EXPECT_EQ(values["args"], "exec_update");
  EXPECT_EQ(values["argc"], "2");
  EXPECT_EQ(values["arg1"], "exec_update");
  EXPECT_TRUE(fs::equivalent(values["cwd"], game.path()));
  EXPECT_EQ(values["ended"], "1") << "Start ended before its Updater";
}

TEST_F(StartTest, ExitsWithZeroWhateverUpdaterReturns) {
  for (const char* code : {"5", "2", "3", "1"}) {
    SCOPED_TRACE(code);
    ScopedEnvironment exitCode("KESTRUNE_PROBE_EXIT", code);
    EXPECT_EQ(RunProgram(start.wstring(), L"", L"", true), 0);
    EXPECT_EQ(probe::ReadRecord(record)["args"], "exec_update");
  }
}

}  // namespace
