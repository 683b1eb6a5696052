#pragma once
// The listing of a run as the later steps use it: one record per directory of the listing, with
// the files the run may fetch.
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/listed_files.h"
#include "engine/md5_value.h"
#include "protocol/extended_listing.h"
#include "protocol/packed_listing.h"

struct ListedDir {
  std::string name;
  std::int32_t count = 0;
  // The files a run may fetch: listed digest, and the size and SHA-256 (and named fields) of
  // those whose lines carried them (extended listings).
  ListedFiles files;

  // The listed size and SHA-256 of `file`, when its line carried them.
  std::optional<ExtendedFileFields> ExtendedOf(std::string_view file) const { return files.FieldsOf(file); }
};

// One listed file by its name and listed digest.
struct ListedFile {
  std::string name;
  Md5Value digest;
};

// How the listing's reply came over the line: the first measure of the line a run has.
struct LineSample {
  std::chrono::steady_clock::duration firstBytes{};  // from sending the request to its first body bytes
  std::chrono::steady_clock::duration rest{};        // from those to the end of the body
  std::uint64_t restBytes = 0;                       // the body's bytes after the first piece
};

// The listing of a run as the later steps use it: its directories in the order of their header
// lines, the pack its small files lie in when it names one, and how it came over the line.
struct RunListing {
  std::vector<std::unique_ptr<ListedDir>> dirs;
  std::optional<PackLine> pack;
  LineSample line;

  auto begin() const { return dirs.begin(); }
  auto end() const { return dirs.end(); }
  std::size_t size() const { return dirs.size(); }
  bool empty() const { return dirs.empty(); }
  void clear() {
    dirs.clear();
    pack.reset();
  }
};

// The largest listing body our client reads (100,000 files and more); a longer one is refused.
inline constexpr std::size_t kMaxListingBody = 64u * 1024 * 1024;
