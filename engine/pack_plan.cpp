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
  // Names planned more than once, found by sorting the planned files' numbers by name.
  std::vector<std::uint32_t> byName(files.size());
  for (std::uint32_t i = 0; i < byName.size(); ++i) byName[i] = i;
  const auto nameOf = [&files](std::uint32_t i) { return files[i].Name(); };
  std::sort(byName.begin(), byName.end(), [&](std::uint32_t a, std::uint32_t b) { return nameOf(a) < nameOf(b); });
  const auto twice = [&](std::string_view name) {
    const auto first = std::lower_bound(byName.begin(), byName.end(), name,
                                        [&](std::uint32_t a, std::string_view b) { return nameOf(a) < b; });
    return first + 1 < byName.end() && nameOf(first[1]) == name;
  };
  const std::uint64_t packSize = plan.pack->size;
  const auto inPack = [&](const PlannedFile& file) {
    const std::optional<ExtendedFileFields> fields = file.Fields();
    return fields && fields->packOffset && *fields->packOffset <= packSize &&
           fields->size <= packSize - *fields->packOffset && !twice(file.Name());
  };
  // Sized once: a first install may pack 100,000 files, and a growing vector holds twice that.
  plan.packed.reserve(static_cast<std::size_t>(std::count_if(files.begin(), files.end(), inPack)));
  for (const PlannedFile& file : files) {
    if (inPack(file)) {
      const std::optional<ExtendedFileFields> fields = file.Fields();
      plan.packed.push_back(PackedFile{file, *fields->packOffset, fields->size});
    } else {
      plan.whole.push_back(file);
    }
  }
  byName = {};
  files = {};
  std::stable_sort(plan.packed.begin(), plan.packed.end(),
                   [](const PackedFile& a, const PackedFile& b) { return a.offset < b.offset; });
  // A file that overlaps the one before it is no file of a well-made pack: it comes on its own.
  // Kept in place, not copied: a first install may pack 100,000 files.
  std::size_t kept = 0;
  std::uint64_t end = 0;
  for (const PackedFile& file : plan.packed) {
    if (file.size > 0 && file.offset < end) {
      plan.whole.push_back(file.file);
      continue;
    }
    end = std::max(end, file.End());
    plan.packed[kept++] = file;
  }
  plan.packed.resize(kept);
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
