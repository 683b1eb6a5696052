// The digest computed while a download streams equals the digest of the whole content, whatever
// the pieces and however they fall against the hand-over blocks.
#include <gtest/gtest.h>

#include <string>

#include "data/md5.h"
#include "engine/stream_digest.h"

namespace {

std::string OneShot(const std::string& bytes) {
  Md5Context context;
  context.Init();
  context.Update(bytes.data(), bytes.size());
  context.Final();
  return Md5DigestToHex(context.digest);
}

TEST(StreamDigest, MatchesTheWholeContentForEverySplit) {
  constexpr std::size_t kBlock = 256 * 1024;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 17}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 13 + size);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{10240}, std::size_t{kBlock}, std::size_t{700000}})
    for (const bool ownThread : {true, false}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in pieces of " << piece << (ownThread ? "" : ", in place"));
      if (size > 100000 && piece == 1) continue;  // slow and adds nothing
      StreamDigest digest(ownThread);
      for (std::size_t offset = 0; offset < size; offset += piece)
        digest.Update(content.data() + offset, std::min(piece, size - offset));
      EXPECT_EQ(digest.Finish(), OneShot(content));
    }
  }
}

TEST(StreamDigest, AnUnfinishedDigestIsDroppedCleanly) {
  StreamDigest digest;
  const std::string content(600000, 'x');
  digest.Update(content.data(), content.size());
}

}  // namespace
