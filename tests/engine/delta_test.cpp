// The delta step without the network: a plan from a chunk map and the bytes the player has, and
// the file assembled from it with ranges read from the new file. Real binaries in temp folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "data/sha256.h"
#include "engine/delta_assembly.h"
#include "engine/delta_plan.h"
#include "engine/file_destination.h"
#include "engine/partial_record.h"
#include "protocol/chunk_map.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempFolder;

// 6 MiB (6,291,456 bytes), the size of most test files; Changed grows it by the 4 KiB insertion.
constexpr std::size_t kFileSize = 6u << 20;
// Every destination gets this MD5 text; the tests check the SHA-256 digest, not this value.
constexpr char kMd5[] = "0123456789abcdef0123456789abcdef";

// Real program bytes (the built test programs), repeated to the size when they are fewer.
std::string RealBinaries(std::size_t size) {
  std::string bytes;
  std::vector<fs::path> programs;
  for (const auto& entry : fs::directory_iterator(testsupport::TestProgramFolder())) {
    // Only regular files larger than 4096 bytes are used, so tiny files do not make up the sample.
    if (entry.is_regular_file() && entry.file_size() > 4096) programs.push_back(entry.path());
  }
  // directory_iterator gives no fixed order, so sorting makes the same bytes on every run with the
  // same program folder.
  std::sort(programs.begin(), programs.end());
  // Cycles through the programs until the size is reached; with no programs the loop never runs
  // and resize below yields all zero bytes.
  for (std::size_t i = 0; bytes.size() < size && !programs.empty(); ++i) {
    bytes += testsupport::ReadFile(programs[i % programs.size()]);
  }
  // Cuts the last program short so the result is exactly `size` bytes.
  bytes.resize(size);
  return bytes;
}

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // Each byte is the low 8 bits of one 32-bit draw; a fixed seed gives the same bytes each run.
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The release change: 1% of the file overwritten in scattered 4 KiB blocks, and 4 KiB inserted at 1 MiB.
std::string Changed(std::string bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  // For 6 MiB: 6291456 / 100 = 62914, / 4096 = 15 blocks, 61,440 bytes or just under 1%.
  const std::size_t blocks = bytes.size() / 100 / 4096;
  for (std::size_t i = 0; i < blocks; ++i) {
    // The start is below size - 4096, so each block fits whole; blocks may overlap.
    const std::size_t at = random() % (bytes.size() - 4096);
    // Same-length replace keeps the size and every offset; each block draws its own seed from the
    // generator.
    bytes.replace(at, 4096, RandomBytes(4096, random()));
  }
  // Inserting at 1 MiB grows the file by 4096 and shifts every later byte by 4096, so those bytes
  // sit at new offsets.
  bytes.insert(1u << 20, RandomBytes(4096, seed + 1));
  return bytes;
}

// Feeds the whole file in one call and returns the finished map as the string that PlanDelta and
// DeltaPlanner consume.
std::string MapOf(const std::string& bytes) {
  const auto builder = ChunkMapBuilder::For(bytes.size());
  builder->Feed(bytes.data(), bytes.size());
  return builder->Finish().value();
}

// Ranges of the new file from memory, checked to be asked for as promised.
class MemoryFetcher : public RangeFetcher {
 public:
  // Holds a reference, so the string passed in must outlive the fetcher; each test keeps its
  // target alive for the fetcher's whole use.
  explicit MemoryFetcher(const std::string& bytes) : m_bytes(bytes) {}

  // Each request must be non-empty, each range non-empty and inside the file, ranges sorted with a
  // gap between neighbours (touching ranges fail the strict check), and no more than
  // kDeltaRangesPerRequest per request.
  bool Begin(const std::vector<DeltaRange>& ranges) override {
    EXPECT_FALSE(ranges.empty());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_GT(ranges[i].length, 0u);
      EXPECT_LE(ranges[i].End(), m_bytes.size());
      if (i > 0) {
        EXPECT_GT(ranges[i].offset, ranges[i - 1].End());
      }
      // Sums every announced byte, so tests can compare it with plan.fetchBytes and catch a range
      // asked for twice.
      onTheLine += ranges[i].length;
    }
    EXPECT_LE(ranges.size(), kDeltaRangesPerRequest);
    m_ranges = ranges;
    // Reset per request: reads must move forward within one request but may start again at a lower
    // offset in the next.
    m_readEnd = 0;
    ++requests;
    return true;
  }

  // A read counts only if its whole span lies inside one announced range and does not start before
  // the previous read's end.
  bool Read(std::uint64_t offset, char* data, std::size_t size) override {
    const bool inside = std::any_of(m_ranges.begin(), m_ranges.end(), [&](const DeltaRange& range) {
      return offset >= range.offset && offset + size <= range.End();
    });
    EXPECT_TRUE(inside) << offset;
    EXPECT_GE(offset, m_readEnd);
    // With failAfter set to half of fetchBytes, the read that would pass that total fails, and
    // earlier reads succeed.
    if (!inside || read + size > failAfter) return false;
    m_bytes.copy(data, size, offset);
    // Flips the lowest bit of the first byte of every read, so each fetched piece differs from the
    // map's hash.
    if (corrupt) data[0] = static_cast<char>(data[0] ^ 1);
    m_readEnd = offset + size;
    read += size;
    return true;
  }

  std::uint64_t onTheLine = 0;
  std::uint64_t read = 0;
  std::uint32_t requests = 0;
  // All bits set, so no test reaches this total unless it lowers the limit.
  std::uint64_t failAfter = ~std::uint64_t{0};
  bool corrupt = false;

 private:
  const std::string& m_bytes;
  std::vector<DeltaRange> m_ranges;
  std::uint64_t m_readEnd = 0;
};

class DeltaTest : public testing::Test {
 protected:
  // m_folder is declared before m_current, so it is built first and its path is ready here.
  DeltaTest() : m_current(m_folder.path()) {}

  // Plans `newBytes` from a local file holding `localBytes`.
  DeltaPlanResult Plan(const std::string& localBytes, const std::string& newBytes) {
    // Overwrites local.pak; callers close m_local before planning again so the file can be
    // rewritten and reopened.
    testsupport::WriteFile(m_folder / "local.pak", localBytes);
    EXPECT_TRUE(m_local.OpenShared((m_folder / "local.pak").wstring()));
    return PlanDelta(newBytes.size(), *Sha256::Of(newBytes), MapOf(newBytes), m_local);
  }

  std::unique_ptr<FileDestination> Destination() {
    // Every destination uses id 0, the id that LoadPartialRecord(0) reads in the resume test.
    return std::make_unique<FileDestination>(0, "big.pak", "big.pak", kMd5, true, false);
  }

  // What the destination holds, closed, and whether its digest is the file's.
  std::string Written(FileDestination& destination, const std::string& expected) {
    // The running SHA-256 must be finished before Close and must equal the digest of the expected
    // file.
    const std::optional<Sha256Digest> digest = destination.Digests().sha->Finish();
    EXPECT_EQ(digest, Sha256::Of(expected));
    destination.Close();
    return testsupport::ReadFile(fs::path(destination.TempPath()));
  }

  TempFolder m_folder;
  testsupport::CurrentFolder m_current;
  InputFile m_local;
};

TEST_F(DeltaTest, PlansFetchWhatThePlayerLacksAndAssembleTheNewFile) {
  const std::string old = RealBinaries(kFileSize);
  const std::string changed = Changed(old, 7);
  struct Case {
    const char* name;
    std::string local;
    const std::string& target;
    double mostFetched;  // share of the file on the line
    double leastFetched;
    bool worthIt;
  };
  const std::string unrelated = RandomBytes(kFileSize, 3);
  const Case cases[] = {
      {"identical", old, old, 0.0, 0.0, true},
      {"scattered 1% and an insertion", old, changed, 0.03, 0.01, true},
      {"three releases behind", old, Changed(Changed(changed, 8), 9), 0.12, 0.03, true},
      {"a damaged copy", Changed(changed, 10), changed, 0.03, 0.01, true},
      {"a kept partial download", changed.substr(0, changed.size() / 2), changed, 0.52, 0.49, true},
      {"a kept partial download of a third", changed.substr(0, changed.size() / 3), changed, 0.69, 0.66, false},
      {"empty", "", changed, 1.0, 1.0, false},
      {"unrelated", unrelated, changed, 1.0, 0.99, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the previous case's file before Plan rewrites it; on the first case nothing was
    // opened yet.
    m_local.Close();
    const DeltaPlanResult result = Plan(c.local, c.target);
    ASSERT_EQ(result.error, DeltaPlanError::None);
    const DeltaPlan& plan = *result.plan;
    const double size = static_cast<double>(c.target.size());
    // The ±1 allows for rounding of share × size; e.g. half of the file kept gives between 0.49
    // and 0.52 of it fetched.
    EXPECT_LE(plan.fetchBytes, c.mostFetched * size + 1);
    EXPECT_GE(plan.fetchBytes, c.leastFetched * size - 1);
    // The half-kept case is worth it and the third-kept case, needing about two thirds fetched, is
    // not.
    EXPECT_EQ(plan.WorthIt(), c.worthIt);
    EXPECT_LE(plan.requestSizes.size(), plan.WorthIt() ? 60u : 1000u);

    MemoryFetcher fetcher(c.target);
    const auto destination = Destination();
    const DeltaAssemblyResult assembled = AssembleDelta(plan, m_local, fetcher, *destination);
    ASSERT_EQ(assembled.outcome, DeltaOutcome::Assembled);
    EXPECT_EQ(Written(*destination, c.target), c.target);
    // Each target byte comes from the local file or from the fetcher, and none from both.
    EXPECT_EQ(assembled.reusedBytes + assembled.fetchedBytes, c.target.size());
    EXPECT_EQ(assembled.reusedBytes, plan.reuseBytes);
    // The local file is unchanged since planning, so no reused chunk may fail its hash.
    EXPECT_EQ(assembled.chunksRefetched, 0u);
    EXPECT_EQ(fetcher.onTheLine, plan.fetchBytes);
    EXPECT_EQ(assembled.requests, plan.requestSizes.size());
    EXPECT_EQ(fetcher.requests, plan.requestSizes.size());
  }
}

// The local file cut before the map arrives (as the client does, so that a map reply is not left
// unread during the cut) plans exactly as the cut at the map's header.
TEST_F(DeltaTest, ACutAheadPlansAsACutAtTheMapsHeader) {
  const std::string old = RealBinaries(kFileSize);
  const std::string changed = Changed(old, 7);
  const DeltaPlanResult atHeader = Plan(old, changed);
  // Uses the local file that Plan just opened above, so both plans read the same bytes.
  DeltaPlanner planner(changed.size(), *Sha256::Of(changed), m_local);
  ASSERT_TRUE(planner.CutAhead());
  const std::string map = MapOf(changed);
  // Feeding 1000-byte slices splits the map's records across Feed calls, which must not change the
  // result.
  for (std::size_t at = 0; at < map.size(); at += 1000) ASSERT_TRUE(planner.Feed(std::string_view(map).substr(at, 1000)));
  const DeltaPlanResult ahead = planner.Finish();
  ASSERT_EQ(ahead.error, DeltaPlanError::None);
  EXPECT_EQ(ahead.plan->ranges, atHeader.plan->ranges);
  EXPECT_EQ(ahead.plan->reuseBytes, atHeader.plan->reuseBytes);
}

TEST_F(DeltaTest, APlayerThreeReleasesBehindFetchesAboutTheThreeChanges) {
  std::vector<std::string> releases{RealBinaries(kFileSize)};
  // Seeds 20, 21 and 22 build three successive releases, each changed from the one before.
  for (std::uint32_t seed = 20; seed < 23; ++seed) releases.push_back(Changed(releases.back(), seed));
  std::uint64_t steps = 0;
  for (std::size_t i = 0; i + 1 < releases.size(); ++i) {
    m_local.Close();
    // Sum of the three one-release updates, the player's cost when keeping up step by step.
    steps += Plan(releases[i], releases[i + 1]).plan.value().fetchBytes;
  }
  m_local.Close();
  // More chunks in a row that are not found whole place their sub-blocks a little less well.
  EXPECT_LE(Plan(releases.front(), releases.back()).plan.value().fetchBytes, steps + steps / 8);
}

TEST_F(DeltaTest, AMapOfAnotherFileOrBrokenIsRefused) {
  const std::string old = RealBinaries(2u << 20);
  const std::string changed = Changed(old, 11);
  testsupport::WriteFile(m_folder / "local.pak", old);
  ASSERT_TRUE(m_local.OpenShared((m_folder / "local.pak").wstring()));
  const std::string map = MapOf(changed);
  const Sha256Digest digest = *Sha256::Of(changed);
  struct Case {
    const char* name;
    std::uint64_t size;
    Sha256Digest sha;
    std::string map;
    ChunkMapError error;
  };
  // Both a map built from the other file and a mismatched digest count as WrongFile; one byte
  // short is Unfinished; 'x' bytes of the same length are Malformed.
  const Case cases[] = {
      {"another file's map", changed.size(), digest, MapOf(old), ChunkMapError::WrongFile},
      {"another digest", changed.size(), *Sha256::Of(old), map, ChunkMapError::WrongFile},
      {"cut short", changed.size(), digest, map.substr(0, map.size() - 1), ChunkMapError::Unfinished},
      {"not a map", changed.size(), digest, std::string(map.size(), 'x'), ChunkMapError::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeltaPlanResult result = PlanDelta(c.size, c.sha, c.map, m_local);
    EXPECT_EQ(result.error, DeltaPlanError::BadMap);
    EXPECT_EQ(result.mapError, c.error);
    // Every refusal reports BadMap with the map's own error and leaves no plan.
    EXPECT_FALSE(result.plan);
  }
}

TEST_F(DeltaTest, BytesThatFailTheMapAreFetchedWholeOrRefused) {
  const std::string old = RealBinaries(kFileSize);
  const std::string changed = Changed(old, 12);
  const DeltaPlanResult result = Plan(old, changed);
  ASSERT_TRUE(result.plan);

  // The server's bytes are not the map's: nothing more is written, never a wrong file.
  {
    MemoryFetcher fetcher(changed);
    fetcher.corrupt = true;
    const auto destination = Destination();
    EXPECT_EQ(AssembleDelta(*result.plan, m_local, fetcher, *destination).outcome, DeltaOutcome::BadBytes);
    // Stopping on the first bad piece leaves the destination short of the full size; Discard drops
    // it.
    EXPECT_LT(destination->Position(), changed.size());
    destination->Discard();
  }
  // The local file changed after the plan: its chunks fail their hashes and come from the server.
  {
    m_local.Close();
    std::string damaged = old;
    // Flips one byte every 256 KiB: 24 bytes in 6 MiB, after a plan made from the undamaged file.
    for (std::size_t at = 0; at < damaged.size(); at += 256 * 1024) damaged[at] = static_cast<char>(damaged[at] ^ 0x55);
    testsupport::WriteFile(m_folder / "local.pak", damaged);
    ASSERT_TRUE(m_local.OpenShared((m_folder / "local.pak").wstring()));
    MemoryFetcher fetcher(changed);
    const auto destination = Destination();
    const DeltaAssemblyResult assembled = AssembleDelta(*result.plan, m_local, fetcher, *destination);
    ASSERT_EQ(assembled.outcome, DeltaOutcome::Assembled);
    // At least 24 / 2 = 12 chunks must fail their hashes and be fetched instead.
    EXPECT_GE(assembled.chunksRefetched, damaged.size() / (256 * 1024) / 2);
    EXPECT_EQ(Written(*destination, changed), changed);
  }
}

TEST_F(DeltaTest, TheProgressCallbackStopsTheCutAndTheAssembly) {
  const std::string old = RealBinaries(kFileSize);
  const std::string changed = Changed(old, 14);
  testsupport::WriteFile(m_folder / "local.pak", old);
  ASSERT_TRUE(m_local.OpenShared((m_folder / "local.pak").wstring()));
  std::uint64_t seen = 0;
  // Builds a callback that checks progress never goes down, records the last value in `seen`, and
  // asks to stop once the value reaches `limit`.
  const auto until = [&seen](std::uint64_t limit) {
    return [&seen, limit](std::uint64_t bytes) {
      EXPECT_GE(bytes, seen);
      seen = bytes;
      return bytes < limit;
    };
  };
  EXPECT_EQ(PlanDelta(changed.size(), *Sha256::Of(changed), MapOf(changed), m_local, until(2u << 20)).error,
            DeltaPlanError::Stopped);
  // Planning reports up to the 2 MiB limit before it stops.
  EXPECT_GE(seen, 2u << 20);
  seen = 0;
  const DeltaPlanResult result = PlanDelta(changed.size(), *Sha256::Of(changed), MapOf(changed), m_local, until(~0ull));
  ASSERT_TRUE(result.plan);
  // A full plan reports progress over at least all but 1 MiB of the local file.
  EXPECT_GE(seen, old.size() - (1u << 20));
  MemoryFetcher fetcher(changed);
  const auto destination = Destination();
  seen = 0;
  // Stops at 3 MiB; the destination holds at least that much and less than the whole file.
  EXPECT_EQ(AssembleDelta(*result.plan, m_local, fetcher, *destination, until(3u << 20)).outcome, DeltaOutcome::Stopped);
  EXPECT_GE(destination->Position(), 3u << 20);
  EXPECT_LT(destination->Position(), changed.size());
  seen = 0;
  // The stopped destination and the same fetcher go to a second call, which must still finish with
  // the exact file and report progress up to its full size.
  EXPECT_EQ(AssembleDelta(*result.plan, m_local, fetcher, *destination, until(~0ull)).outcome, DeltaOutcome::Assembled);
  EXPECT_EQ(seen, changed.size());
  EXPECT_EQ(Written(*destination, changed), changed);
}

TEST_F(DeltaTest, AnInterruptedAssemblyGoesOnWhereItsPartialFileEnds) {
  const std::string old = RealBinaries(kFileSize);
  const std::string changed = Changed(old, 13);
  const DeltaPlanResult result = Plan(old, changed);
  ASSERT_TRUE(result.plan);
  std::uint64_t kept = 0;
  {
    MemoryFetcher fetcher(changed);
    // Half of the planned fetch succeeds, then every read fails, so the assembly ends with
    // FetchFailed.
    fetcher.failAfter = result.plan->fetchBytes / 2;
    const auto destination = Destination();
    ASSERT_EQ(AssembleDelta(*result.plan, m_local, fetcher, *destination).outcome, DeltaOutcome::FetchFailed);
    // Keeps the partial file, whose record LoadPartialRecord(0) then loads.
    destination->Keep();
    kept = destination->Position();
  }
  const std::optional<PartialRecord> record = LoadPartialRecord(0);
  ASSERT_TRUE(record);
  // Records land every few MiB; a record in the middle of a chunk resumes there too.
  for (const std::uint64_t from : {record->bytes, record->bytes - 1000}) {
    SCOPED_TRACE(from);
    PartialRecord at = *record;
    at.bytes = from;
    MemoryFetcher fetcher(changed);
    const auto destination = Destination();
    ASSERT_TRUE(destination->Resume(at, changed.size()));
    const DeltaAssemblyResult assembled = AssembleDelta(*result.plan, m_local, fetcher, *destination);
    ASSERT_EQ(assembled.outcome, DeltaOutcome::Assembled);
    EXPECT_EQ(Written(*destination, changed), changed);
    // A resume does little more than the bytes left after `from`: the slack is under 128 KiB.
    EXPECT_LT(assembled.reusedBytes + assembled.fetchedBytes, changed.size() - from + 128 * 1024);
    destination->Keep();
  }
  // The failed first run must have written some bytes before it kept the file.
  EXPECT_GT(kept, 0u);
}

}  // namespace
