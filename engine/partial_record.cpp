/*
 * Saves and loads the record of one slot's partial download: a header line, then name, md5, bytes
 * and validator lines, each ending in a newline. Encoding refuses an empty name, a line break in
 * the name or validator, or an md5 that is not valid hexadecimal; decoding asks the same of what
 * it reads. A record is written atomically through a fresh name and read with a size cap, and
 * RemovePartial deletes the slot's temporary file and both of its record names.
 */
#include "engine/partial_record.h"

#include <vector>

#include "common/files.h"
#include "common/names.h"
#include "engine/digest_record.h"
#include "engine/md5_value.h"
#include "protocol/extended_listing.h"

namespace {

constexpr std::string_view kHeader = "kestrune-partial 1";
constexpr std::size_t kMaxRecordBytes = 8192;  // a listed name and a validator fit many times over

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool IsMd5Text(std::string_view text) { return Md5Value::FromText(text).Valid(); }

}  // namespace

std::optional<std::string> EncodePartialRecord(const PartialRecord& record) {
  if (record.name.empty() || HasLineBreak(record.name) || HasLineBreak(record.validator) || !IsMd5Text(record.md5)) {
    return std::nullopt;
  }
  std::string bytes(kHeader);
  bytes += "\nname=" + record.name + "\nmd5=" + record.md5 + "\nbytes=" + std::to_string(record.bytes) +
           "\nvalidator=" + record.validator + "\n";
  return bytes;
}

std::optional<PartialRecord> DecodePartialRecord(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    // A last line without its newline counts as cut short, so a record written only partway is
    // refused.
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    lines.push_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  // Exactly five lines in fixed order: an extra or missing line fails the whole record.
  if (lines.size() != 5 || lines[0] != kHeader) return std::nullopt;
  const auto value = [&](std::size_t index, std::string_view key) -> std::optional<std::string_view> {
    const std::string_view line = lines[index];
    // The key must be followed at once by '=', so "names=x" gives no name.
    if (line.size() < key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != '=') return std::nullopt;
    return line.substr(key.size() + 1);
  };
  const auto name = value(1, "name");
  const auto md5 = value(2, "md5");
  const auto size = value(3, "bytes");
  const auto validator = value(4, "validator");
  if (!name || name->empty() || HasLineBreak(*name) || !md5 || !IsMd5Text(*md5) || !size || !validator ||
      HasLineBreak(*validator)) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> count = ParseDecimalU64(*size);
  if (!count) return std::nullopt;
  return PartialRecord{std::string(*name), std::string(*md5), *count, std::string(*validator)};
}

std::optional<PartialRecord> LoadPartialRecord(int slot) {
  std::string bytes;
  if (!ReadFileExclusive(names::PartRecordName(slot), bytes, kMaxRecordBytes)) return std::nullopt;
  return DecodePartialRecord(bytes);
}

bool SavePartialRecord(int slot, const PartialRecord& record) {
  const std::optional<std::string> bytes = EncodePartialRecord(record);
  return bytes && WriteFileAtomically(names::PartRecordFreshName(slot), names::PartRecordName(slot), *bytes);
}

void RemovePartial(int slot) {
  DeleteFileOnce(names::TempFileName(slot));
  DeleteFileOnce(names::PartRecordName(slot));
  DeleteFileOnce(names::PartRecordFreshName(slot));
}
