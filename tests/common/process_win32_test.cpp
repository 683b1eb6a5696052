// Windows meanings of the program's folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A program at the root of a drive gets the folder "C:"; making that current must reach the
// root, not whatever folder of that drive was current before.
TEST(ModuleFolderWin32, ADriveAloneBecomesItsRoot) {
  testsupport::CurrentFolder restore(fs::path("C:\\windows"));
  ASSERT_TRUE(SetCurrentFolder(L"C:"));
  EXPECT_EQ(fs::current_path(), fs::path("C:\\"));
}

}  // namespace
