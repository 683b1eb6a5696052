#pragma once
// Which planned files come out of the listing's pack, and how they are asked for: the files in
// pack order, each request a run of them whose byte ranges are merged where neighbours lie closer
// than a gap, bounded in ranges and bytes. Pure: no files, no network.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/listed_dir.h"
#include "engine/run_plan.h"
#include "protocol/multipart_ranges.h"
#include "protocol/packed_listing.h"

// The most ranges one request asks for; update-server and the usual web servers answer that many
// as the parts of one reply.
inline constexpr std::size_t kMaxRangesPerRequest = 64;
// What a part costs beyond its bytes in a multipart reply (its boundary line and two header
// lines): neighbours closer than this are always merged.
inline constexpr std::uint64_t kPartOverhead = 128;

// One planned file that lies in the pack.
struct PackedFile {
  PlannedFile file;
  std::uint64_t offset = 0;  // its first byte in the pack
  std::uint64_t size = 0;
  std::uint64_t End() const { return offset + size; }
};

// The planned files split by where their bytes come from.
struct FetchPlan {
  std::vector<PlannedFile> whole;  // each in a request of its own, in listing order
  std::vector<PackedFile> packed;  // by their offset in the pack
  std::optional<PackLine> pack;
  LineSample line;  // the listing's measure of the line
};

// A file comes out of the pack when the listing names one, its line places it wholly inside,
// no other planned file has its name (a name listed in two folders is fetched in listing order,
// one file after the other), and it does not overlap the packed file before it.
FetchPlan PlanFetch(const RunListing& listing);

// The byte ranges that carry `files` (in pack order) from byte `skip` of the first on, neighbours
// closer than `gap` merged; files without bytes need none.
std::vector<ByteRange> RangesOf(std::span<const PackedFile> files, std::uint64_t skip, std::uint64_t gap);

// How many files from the front of `files` one request carries: at least one, and no more than
// keep it within `maxRanges` ranges and `maxBytes` bytes on the wire.
std::size_t FilesOfNextRequest(std::span<const PackedFile> files, std::uint64_t gap, std::size_t maxRanges,
                               std::uint64_t maxBytes);
