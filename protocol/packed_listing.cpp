/*
 * Defines the packed listing form's two named fields and its leading pack line. Each field has a
 * reader that parses its value into ExtendedFileFields and a writer that appends the value only
 * when it is set. kPackedForm binds these to capability 3 with the extended fields and
 * kMaxOpenFormLine.
 */
#include "protocol/packed_listing.h"

#include "protocol/extended_listing.h"

namespace {

bool ReadPackOffset(std::string_view text, ExtendedFileFields& fields) {
  const std::optional<std::uint64_t> offset = ParseDecimalU64(text);
  // On a bad value the pack offset is left as it was and the field's read fails.
  if (offset) fields.packOffset = *offset;
  return offset.has_value();
}

bool WritePackOffset(const ExtendedFileFields& fields, std::string& text) {
  if (!fields.packOffset) return false;
  text.append(std::to_string(*fields.packOffset));
  return true;
}

bool ReadMapSha256(std::string_view text, ExtendedFileFields& fields) {
  fields.mapSha256 = Sha256FromHex(text);
  return fields.mapSha256.has_value();
}

bool WriteMapSha256(const ExtendedFileFields& fields, std::string& text) {
  if (!fields.mapSha256) return false;
  text.append(Sha256ToHex(*fields.mapSha256));
  return true;
}

constexpr FileField kNamedFields[] = {
    {"pack", &ReadPackOffset, &WritePackOffset},
    {"map", &ReadMapSha256, &WriteMapSha256},
};

}  // namespace

const ListingForm kPackedForm{"packed", 3, kExtendedFileFields, true, kNamedFields, kMaxOpenFormLine};

bool IsValidPackId(std::string_view id) {
  if (id.empty() || id.size() > kMaxPackId) return false;
  for (const char c : id) {
    // None of these characters are escaped by NeedsQueryEscape, so an ID goes into a pack request
    // unchanged.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (!plain) return false;
  }
  // "." and ".." consist of allowed characters but are still refused.
  return id != "." && id != "..";
}

std::string FormatPackLine(const PackLine& pack) {
  return std::string(kPackLinePrefix) + pack.id + "," + std::to_string(pack.size);
}

std::optional<PackLine> ParsePackLine(std::string_view line) {
  if (line.substr(0, kPackLinePrefix.size()) != kPackLinePrefix) return std::nullopt;
  line.remove_prefix(kPackLinePrefix.size());
  // The ID ends at the first comma: "pack:abc,4096" gives ID abc and size 4096.
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view id = line.substr(0, comma);
  const std::optional<std::uint64_t> size = ParseDecimalU64(line.substr(comma + 1));
  if (!IsValidPackId(id) || !size) return std::nullopt;
  return PackLine{std::string(id), *size};
}
