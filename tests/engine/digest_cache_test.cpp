// The run's digest cache stops reading files once the run is stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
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

// A file judged by its digest and changed later in the run (the run no longer looks at a current
// file again) is not recorded with the digest it had: the next run reads it again.
TEST(DigestCache, AFileChangedAfterItsDigestIsNotRecordedAsItWas) {
  TempFolder folder;
  CurrentFolder current(folder.path());
  WriteFile(folder / "kept.bin", Pattern(5000, 1));
  WriteFile(folder / "changed.bin", Pattern(5000, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // older than the record
  DigestCache cache;
  ASSERT_TRUE(cache.Get("kept.bin"));
  const auto before = cache.Get("changed.bin");
  ASSERT_TRUE(before);
  WriteFile(folder / "changed.bin", Pattern(5000, 3));  // same size, by the player, mid-run
  ASSERT_TRUE(cache.SaveRecord(L"digests.dat", L"digests.tmp"));

  DigestCache next;
  next.LoadRecord(L"digests.dat");
  EXPECT_EQ(next.Get("changed.bin"), GetFileMd5("changed.bin"));
  EXPECT_NE(next.Get("changed.bin"), before);
  DigestRecordEntries recorded;
  ASSERT_TRUE(DecodeDigestRecord(testsupport::ReadFile(folder / "digests.dat"), recorded));
  EXPECT_EQ(recorded.count("kept.bin"), 1u);
  EXPECT_EQ(recorded.count("changed.bin"), 0u);
}

}  // namespace
