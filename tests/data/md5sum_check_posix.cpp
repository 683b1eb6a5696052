// Digests of random files against the system's md5sum, and a file whose reading fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "data/md5.h"
#include "tests/support/test_support.h"

namespace {

struct PipeCloser {
  void operator()(FILE* pipe) const { ::pclose(pipe); }
};

std::string Md5sum(const std::filesystem::path& path) {
  const std::string command = "md5sum '" + path.string() + "'";
  std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
  if (!pipe) return {};
  char digest[33] = {};
  if (std::fread(digest, 1, 32, pipe.get()) != 32) return {};
  return digest;
}

TEST(Md5Files, RandomFilesMatchMd5sum) {
  testsupport::TempFolder folder;
  std::mt19937 random(1321);
  const std::size_t sizes[] = {0,      1,      63,      64,         65,          511,
                               4095,   65536,  262143,  262144,     262145,      1048575,
                               999983, 2097152 + 1, 3 * 1048576 + 4133};
  for (const std::size_t size : sizes) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    const auto path = folder / ("r" + std::to_string(size));
    testsupport::WriteFile(path, bytes);
    const std::string expected = Md5sum(path);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(GetFileMd5(path.string()), expected) << size;
  }
}

TEST(Md5Files, FailedReadGivesNothing) {
  // Reading this file at offset 0 fails with an I/O error: a digest of what came before the
  // failure would pass for the file's own.
  EXPECT_EQ(GetFileMd5("/proc/self/mem"), std::nullopt);
}

}  // namespace
