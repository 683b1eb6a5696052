// How planned files are split between the pack and requests of their own, and how a run of packed
// files becomes the byte ranges of one request.
#include "engine/pack_plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/fetch_step.h"

namespace {

const Md5Value kDigest = Md5Value::FromText("0123456789abcdef0123456789abcdef");

// Files at (offset, size) in the pack, in pack order.
std::vector<PackedFile> At(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& places) {
  std::vector<PackedFile> files;
  for (const auto& [offset, size] : places) files.push_back(PackedFile{PlannedFile{nullptr, 0}, offset, size});
  return files;
}

TEST(PackPlanTest, RangesMergeNeighboursCloserThanTheGap) {
  const auto files = At({{0, 100}, {150, 50}, {200, 0}, {1000, 100}, {1100, 10}});
  const struct {
    const char* name;
    std::uint64_t skip;
    std::uint64_t gap;
    std::vector<ByteRange> ranges;
  } rows[] = {
      {"no gap: only touching files join", 0, 0, {{0, 99}, {150, 199}, {1000, 1109}}},
      {"a gap one short of the hole", 0, 49, {{0, 99}, {150, 199}, {1000, 1109}}},
      {"a gap as wide as the hole", 0, 50, {{0, 199}, {1000, 1109}}},
      {"a wide gap: one range", 0, 800, {{0, 1109}}},
      {"the first file's start is in place", 40, 0, {{40, 99}, {150, 199}, {1000, 1109}}},
      {"the first file is whole in place", 100, 0, {{150, 199}, {1000, 1109}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RangesOf(files, row.skip, row.gap), row.ranges) << row.name;
  }
}

TEST(PackPlanTest, ARequestIsBoundedInRangesAndBytes) {
  // Ten files of 100 bytes with holes of 100 bytes between them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
  for (std::uint64_t i = 0; i < 10; ++i) places.emplace_back(i * 200, 100);
  const auto files = At(places);
  const struct {
    const char* name;
    std::uint64_t gap;
    std::size_t maxRanges;
    std::uint64_t maxBytes;
    std::size_t taken;
  } rows[] = {
      {"all fit", 0, 64, 1 << 20, 10},
      {"three ranges", 0, 3, 1 << 20, 3},
      {"merged, the ranges bound does not bite", 100, 3, 1 << 20, 10},
      {"bytes: the holes merged count", 100, 64, 500, 3},
      {"bytes: apart, only the files count", 0, 64, 500, 5},
      {"one file larger than the bound still goes", 0, 64, 10, 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FilesOfNextRequest(files, row.gap, row.maxRanges, row.maxBytes), row.taken) << row.name;
  }
  // Empty files cost nothing and go with the run.
  EXPECT_EQ(FilesOfNextRequest(At({{0, 100}, {100, 0}, {100, 0}, {500, 100}}), 0, 1, 1 << 20), 3u);
}

TEST(PackPlanTest, OnlyFilesTheListingPlacesInThePackComeFromIt) {
  RunListing listing;
  auto dir = std::make_unique<ListedDir>();
  dir->name = "data";
  const auto add = [&](const std::string& name, std::uint64_t size, std::optional<std::uint64_t> offset) {
    ExtendedFileFields fields;
    fields.size = size;
    fields.packOffset = offset;
    dir->files.Set(name, kDigest, fields);
  };
  add("a.bin", 10, 0);
  add("b.bin", 10, 10);
  add("c.bin", 10, 15);       // overlaps b.bin
  add("d.bin", 10, 95);       // runs past the pack's end
  add("e.bin", 1000, std::nullopt);
  add("f.bin", 5, 20);
  add("twice.bin", 5, 40);    // also listed in the second folder
  dir->files.Set("old.bin", kDigest);  // no size or SHA-256
  listing.dirs.push_back(std::move(dir));
  auto other = std::make_unique<ListedDir>();
  other->name = "more";
  other->files.Set("twice.bin", kDigest, ExtendedFileFields{5, {}, 45});
  listing.dirs.push_back(std::move(other));

  const auto names = [](const auto& files, auto name) {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(std::string(name(file)));
    return names;
  };
  const auto ofPacked = [](const PackedFile& file) { return file.file.Name(); };
  const auto ofWhole = [](const PlannedFile& file) { return file.Name(); };

  FetchPlan plan = PlanFetch(listing);
  EXPECT_TRUE(plan.packed.empty());  // no pack line: every file on its own
  EXPECT_EQ(plan.whole.size(), 9u);

  listing.pack = PackLine{"r1", 100};
  plan = PlanFetch(listing);
  EXPECT_EQ(names(plan.packed, ofPacked), (std::vector<std::string>{"a.bin", "b.bin", "f.bin"}));
  EXPECT_EQ(names(plan.whole, ofWhole),
            (std::vector<std::string>{"d.bin", "e.bin", "old.bin", "twice.bin", "twice.bin", "c.bin"}));
}

}  // namespace

// A pack request's share of the bytes left: at least what keeps the line full once it is measured,
// so that a few scattered files spread over the slots.
TEST(PackPlanTest, RequestBytesShareTheLine) {
  constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
  const struct {
    const char* name;
    std::uint64_t left;
    int parallel;
    std::optional<std::uint64_t> lineBytes;
    std::uint64_t bytes;
  } rows[] = {
      {"a large install: its share", 64 * MiB, 8, 640 * KiB, 8 * MiB},
      {"no more than 16 MiB", 1024 * MiB, 8, 640 * KiB, 16 * MiB},
      {"a few files, line unmeasured: 256 KiB", 200 * KiB, 8, std::nullopt, 256 * KiB},
      {"a few files: the line's round trip shared", 200 * KiB, 8, 640 * KiB, 80 * KiB},
      {"a slow line: at least 16 KiB", 64 * KiB, 8, 8 * KiB, 16 * KiB},
      {"a fast line: at most 256 KiB", 200 * KiB, 8, 64 * MiB, 256 * KiB},
      {"one request at a time", 200 * KiB, 1, 640 * KiB, 256 * KiB},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(PackRequestBytes(row.left, row.parallel, row.lineBytes), row.bytes) << row.name;
  }
}
