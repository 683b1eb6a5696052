#pragma once
// The extended listing: what our clients ask for, and the two fields its file lines gain.
// A server that does not know the capability parameter ignores it and answers the classic listing;
// earlier clients never send it, so their listings stay as small as before. docs/signed-listing.md
// describes the format.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/sha256.h"

// Added to every listing request of ours as NAME=VALUE.
inline constexpr const char* kListingCapabilityName = "listing";
inline constexpr const char* kListingCapabilityValue = "2";

struct ExtendedFileFields {
  std::uint64_t size = 0;  // bytes
  Sha256Digest sha256{};
};

// "NAME,MD5,SIZE,SHA256": the classic file line with the size in decimal and the SHA-256 in
// lower-case hex after it. A classic reader takes the first two fields and ignores the rest.
std::string FormatExtendedFileLine(std::string_view name, std::string_view md5, std::uint64_t size,
                                   const Sha256Digest& sha256);

// The text after a file line's digest and its comma, "SIZE,SHA256"; nothing for anything else
// (a size that is not plain decimal or overflows 64 bits, a digest that is not 64 hex digits,
// more fields).
std::optional<ExtendedFileFields> ParseExtendedFields(std::string_view text);

// Plain decimal of an unsigned 64-bit number: digits only, no sign, no leading zero unless it
// is "0", no overflow.
std::optional<std::uint64_t> ParseDecimalU64(std::string_view text);
