#pragma once
// What a kept partial download is: written beside its temporary file so that a retry or a later
// run can ask for the rest of it instead of starting again. A temporary file without a readable
// record is never resumed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct PartialRecord {
  std::string name;       // the listed name of the file it is the start of
  std::string md5;        // the listed digest it was fetched for
  std::uint64_t bytes = 0;  // bytes of the file written before the record
  std::string validator;  // the server's ETag, else its Last-Modified; may be empty
  bool operator==(const PartialRecord&) const = default;
};

// A record's bytes: a header line and one "key=value" line per field. A validator or name that
// holds a line break cannot be written and gives nothing.
std::optional<std::string> EncodePartialRecord(const PartialRecord& record);
// Nothing for anything but a whole record of ours.
std::optional<PartialRecord> DecodePartialRecord(std::string_view bytes);

// Reads the record of download slot `slot`; nothing when it is missing or not ours.
std::optional<PartialRecord> LoadPartialRecord(int slot);
// Writes it fresh and renames it into place; false when it could not be written.
bool SavePartialRecord(int slot, const PartialRecord& record);
// Removes the slot's temporary file (a link of that name itself, never what it points to) and
// its record.
void RemovePartial(int slot);
