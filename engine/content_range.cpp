#include "engine/content_range.h"

#include "protocol/multipart_ranges.h"

bool ContentRangeMatches(const std::optional<std::string>& header, std::uint64_t first,
                         std::optional<std::uint64_t> size, std::uint64_t contentLength) {
  if (!header) return false;
  const std::optional<ContentRange> range = ParseContentRange(*header);
  // The rest of a file of a known length: from `first` to its last byte.
  if (!range || !range->total || range->range.first != first || range->range.last != *range->total - 1) return false;
  if (size && *range->total != *size) return false;
  return contentLength == 0 || contentLength == range->range.Length();
}
