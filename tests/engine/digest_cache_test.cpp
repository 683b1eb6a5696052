// The run's digest cache stops reading files once the run is stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "data/md5.h"
#include "engine/digest_cache.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CurrentFolder;
using testsupport::Pattern;
using testsupport::TempFolder;
using testsupport::WriteFile;

TEST(DigestCache, AStoppingRunReadsNoMoreFilesButKeepsWhatItKnows) {
  TempFolder folder;
  CurrentFolder current(folder.path());
  WriteFile(folder / "known.bin", Pattern(5000, 1));
  std::vector<std::string> unread;
  for (int i = 0; i < 8; ++i) {
    unread.push_back("unread" + std::to_string(i) + ".bin");
    WriteFile(folder / unread.back(), Pattern(5000, i + 2));
  }
  std::atomic<bool> stopping{false};
  DigestCache cache;
  cache.SetStop([&] { return stopping.load(); });
  const auto known = cache.Get("known.bin");
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, GetFileMd5("known.bin").value_or(""));

  stopping = true;
  for (const auto& digest : cache.DigestAll(unread.size(), [&](std::size_t i) -> const std::string& { return unread[i]; })) {
    EXPECT_FALSE(digest);
  }
  for (const auto& name : unread) EXPECT_FALSE(cache.Get(name)) << name;
  EXPECT_EQ(cache.Get("known.bin"), known);  // answered from the cache, no read needed

  stopping = false;
  EXPECT_EQ(cache.Get(unread.front()), GetFileMd5(unread.front()));
}

}  // namespace
