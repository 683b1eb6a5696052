#include "engine/pack_plan.h"

#include <algorithm>
#include <string_view>

FetchPlan PlanFetch(const RunListing& listing) {
  FetchPlan plan;
  plan.pack = listing.pack;
  plan.line = listing.line;
  std::vector<PlannedFile> files = FetchOrder(listing);
  if (!plan.pack) {
    plan.whole = std::move(files);
    return plan;
  }
  // Names planned more than once, found by sorting pointers to them.
  std::vector<const std::string*> names;
  names.reserve(files.size());
  for (const PlannedFile& file : files) names.push_back(file.name);
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  const auto twice = [&names](const std::string& name) {
    const auto first = std::lower_bound(names.begin(), names.end(), &name,
                                        [](const std::string* a, const std::string* b) { return *a < *b; });
    return first + 1 != names.end() && *first[1] == name;
  };
  const std::uint64_t packSize = plan.pack->size;
  for (const PlannedFile& file : files) {
    const ExtendedFileFields* fields = file.dir->ExtendedOf(*file.name);
    const bool inPack = fields && fields->packOffset && *fields->packOffset <= packSize &&
                        fields->size <= packSize - *fields->packOffset && !twice(*file.name);
    if (inPack) {
      plan.packed.push_back(PackedFile{file, *fields->packOffset, fields->size});
    } else {
      plan.whole.push_back(file);
    }
  }
  names = {};
  std::stable_sort(plan.packed.begin(), plan.packed.end(),
                   [](const PackedFile& a, const PackedFile& b) { return a.offset < b.offset; });
  // A file that overlaps the one before it is no file of a well-made pack: it comes on its own.
  std::vector<PackedFile> kept;
  kept.reserve(plan.packed.size());
  std::uint64_t end = 0;
  for (const PackedFile& file : plan.packed) {
    if (file.size > 0 && file.offset < end) {
      plan.whole.push_back(file.file);
      continue;
    }
    end = std::max(end, file.End());
    kept.push_back(file);
  }
  plan.packed = std::move(kept);
  return plan;
}

std::vector<ByteRange> RangesOf(std::span<const PackedFile> files, std::uint64_t skip, std::uint64_t gap) {
  std::vector<ByteRange> ranges;
  bool first = true;
  for (const PackedFile& file : files) {
    const std::uint64_t from = file.offset + (first ? std::min(skip, file.size) : 0);
    first = false;
    if (from >= file.End()) continue;
    if (!ranges.empty() && from <= ranges.back().last + 1 + gap) {
      ranges.back().last = std::max(ranges.back().last, file.End() - 1);
    } else {
      ranges.push_back(ByteRange{from, file.End() - 1});
    }
  }
  return ranges;
}

std::size_t FilesOfNextRequest(std::span<const PackedFile> files, std::uint64_t gap, std::size_t maxRanges,
                               std::uint64_t maxBytes) {
  std::size_t ranges = 0;
  std::uint64_t bytes = 0;
  std::uint64_t last = 0;  // one past the last byte asked for so far
  std::size_t taken = 0;
  for (const PackedFile& file : files) {
    if (file.size > 0) {
      const bool joins = ranges > 0 && file.offset <= last + gap;
      const std::uint64_t more = joins ? file.End() - std::min(last, file.End()) : file.size;
      if (taken > 0 && ((!joins && ranges + 1 > maxRanges) || bytes + more > maxBytes)) break;
      if (!joins) ++ranges;
      bytes += more;
      last = std::max(last, file.End());
    }
    ++taken;
  }
  return taken;
}
