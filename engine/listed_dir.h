#pragma once
// The listing of a run as the later steps use it: one record per directory of the listing, with
// the files the run may fetch.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/md5_value.h"
#include "protocol/extended_listing.h"
#include "protocol/name_set.h"
#include "protocol/packed_listing.h"

// The size and SHA-256 (and named fields) of listed files by name, each name held once in a
// NameSet: a first install may fetch 100,000 files, where a map of strings costs some 150 bytes a
// file beyond its fields.
class ListedFields {
 public:
  // The fields of `name` from now on.
  void Set(std::string_view name, const ExtendedFileFields& fields) {
    const auto [index, added] = m_names.Insert(name);
    if (added) {
      m_fields.push_back(fields);
    } else {
      m_fields[index] = fields;
    }
  }
  const ExtendedFileFields* Find(std::string_view name) const {
    const std::optional<std::uint32_t> index = m_names.Find(name);
    return index ? &m_fields[*index] : nullptr;
  }
  std::size_t Size() const { return m_names.Size(); }

 private:
  NameSet m_names;
  std::deque<ExtendedFileFields> m_fields;  // by the name's index; grows without copying
};

struct ListedDir {
  std::string name;
  std::int32_t count = 0;
  // File name -> listed digest; narrow names and 16-byte digests, as a listing may name
  // 100,000 files.
  std::map<std::string, Md5Value> files;
  // Size and SHA-256 of the files a run may fetch whose lines carried them (extended listings).
  ListedFields extended;

  // The listed size and SHA-256 of `file`, when its line carried them.
  const ExtendedFileFields* ExtendedOf(const std::string& file) const { return extended.Find(file); }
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
