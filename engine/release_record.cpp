/*
 * Writes and reads the release record as the exact text "release=N\n", reading at most 64 bytes. A
 * missing record gives release 0 and is not marked damaged. A record that exists but cannot be
 * read or decoded is marked damaged.
 */
#include "engine/release_record.h"

#include "common/files.h"
#include "engine/digest_record.h"
#include "protocol/extended_listing.h"

namespace {

constexpr std::string_view kPrefix = "release=";
constexpr std::size_t kMaxRecordBytes = 64;  // the prefix, 20 digits and a line end

}  // namespace

std::string EncodeReleaseRecord(std::uint64_t release) {
  return std::string(kPrefix) + std::to_string(release) + "\n";
}

std::optional<std::uint64_t> DecodeReleaseRecord(std::string_view bytes) {
  // Without the closing line break nothing is decoded, so a record cut short, such as
  // "release=12", is not read as 12.
  if (bytes.substr(0, kPrefix.size()) != kPrefix || bytes.empty() || bytes.back() != '\n') return std::nullopt;
  return ParseDecimalU64(bytes.substr(kPrefix.size(), bytes.size() - kPrefix.size() - 1));
}

ReleaseRecord LoadReleaseRecord(const std::wstring& path) {
  if (!FileExists(path)) return {};
  std::string bytes;
  if (!ReadFileExclusive(path, bytes, kMaxRecordBytes)) return {true, 0};
  const std::optional<std::uint64_t> release = DecodeReleaseRecord(bytes);
  if (!release) return {true, 0};
  return {false, *release};
}

bool SaveReleaseRecord(const std::wstring& path, const std::wstring& temp, std::uint64_t release) {
  return WriteFileAtomically(temp, path, EncodeReleaseRecord(release));
}
