#pragma once
// What a run does with each listed file: nothing (current), fetch it (outdated, or missing and to
// be created), or keep its entry for a later look. Files are judged by their digests as the
// listing streams in, so a listing of 100,000 current files leaves no entry behind; the files to
// fetch are then handed out in listing order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/digest_cache.h"
#include "engine/listed_dir.h"
#include "engine/listing_reader.h"
#include "engine/md5_value.h"

// Judges each batch of listing lines by the local files' digests.
ListingReader::Triage TriageByDigest(DigestCache& digests);

// True when the local file `fileName` is missing or does not match `digest`.
bool IsOutdated(DigestCache& digests, const Md5Value& digest, const std::string& fileName);

// One file of the listing the run may fetch: its folder and its index there, not a copy of its
// name (a first install may plan 100,000).
struct PlannedFile {
  const ListedDir* dir;
  std::uint32_t index = 0;
  std::string_view Name() const { return dir->files.Name(index); }
  const Md5Value& Digest() const { return dir->files.Digest(index); }
  std::optional<ExtendedFileFields> Fields() const { return dir->files.Fields(index); }
};

// Every entry of the listing, by directory in listing order.
std::vector<PlannedFile> FetchOrder(const RunListing& listing);

// The bytes the files of `listing` that are still outdated need on the disk, by their listed sizes
// (a name listed twice counts once, as its last entry); nothing when a size is not listed.
std::optional<std::uint64_t> BytesStillNeeded(const RunListing& listing, DigestCache& digests);
