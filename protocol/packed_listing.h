#pragma once
// The open listing form (listing=3): the extended file line "NAME,MD5,SIZE,SHA256", followed by
// named fields "NAME=VALUE" in any order. A reader takes the names it knows and skips the others,
// so a field added later needs no new capability value. Known now:
//
//   pack=OFFSET   the file's SIZE bytes start at OFFSET of the listing's pack
//   map=SHA256    the SHA-256 of the file's chunk map (protocol/chunk_map.h), fetched through the
//                 map request; a client may then build the file from bytes it has plus ranges
//
// A body of this form may open (after the signature block, if signed) with one pack line before
// the first directory header:
//
//   pack:ID,SIZE  the listing's pack: every file line with a pack field lies in it
//
// The pack holds the release's small files end to end in listing order; a client fetches its files
// with byte ranges through the pack request (protocol/query_encoding.h), never as a listed name.
// Without a pack line the pack fields mean nothing and every file is fetched on its own. Servers
// and static exports that know only the extended form answer listing=3 with it: every line of the
// extended form is a line of this form without named fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/listing_form.h"

// Lines of this form carry a name of up to kMaxField bytes and every field: 511 leaves room for
// the fields of later releases.
inline constexpr std::size_t kMaxOpenFormLine = 511;

extern const ListingForm kPackedForm;

inline constexpr std::string_view kPackLinePrefix = "pack:";
// A pack's ID names it in a request: letters, digits and "-._~", at most this long.
inline constexpr std::size_t kMaxPackId = 63;

struct PackLine {
  std::string id;
  std::uint64_t size = 0;  // bytes
  bool operator==(const PackLine&) const = default;
};

bool IsValidPackId(std::string_view id);
// "pack:ID,SIZE", without a line end.
std::string FormatPackLine(const PackLine& pack);
// The pack a leading line names; nothing for any other line, or one that breaks the form.
std::optional<PackLine> ParsePackLine(std::string_view line);
