#pragma once
// Whether a 206 reply to "Range: bytes=FIRST-" is exactly the rest of the file asked for, so that
// its body may be appended to the partial file we hold.
#include <cstdint>
#include <optional>
#include <string>

// The reply's Content-Range must be "bytes FIRST-LAST/SIZE" (the unit in any letter case, the
// numbers plain decimal) naming the rest of a file from `first`: LAST is SIZE - 1 and not below
// FIRST. `size` is the listed size when known, else the one the reply gives; a Content-Length
// (0: none) must be the rest's length.
bool ContentRangeMatches(const std::optional<std::string>& header, std::uint64_t first,
                         std::optional<std::uint64_t> size, std::uint64_t contentLength);
