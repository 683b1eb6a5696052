#include "server/file_reply.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "common/ascii_case.h"

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Weak comparison (RFC 9110 8.8.3.2): a "W/" prefix does not matter for If-None-Match.
bool TagListMatches(std::string_view list, std::string_view tag) {
  if (Trim(list) == "*") return true;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == tag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool ParseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// The ranges a "bytes=" header asks for, each clipped to the file, in the order given; ranges
// that start past the end are left out. Nothing when the header is not one this reads (a syntax
// error, another unit, more ranges than clients ask for): it is then ignored and the whole file
// sent, which a client must accept.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header, std::uint64_t size) {
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!StartsWithIgnoringAsciiCase(header, kUnit)) return std::nullopt;
  std::string_view set = header.substr(kUnit.size());
  std::vector<ByteRange> ranges;
  std::size_t asked = 0;
  while (!set.empty()) {
    const std::size_t comma = set.find(',');
    const std::string_view spec = Trim(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (spec.empty()) continue;  // a list may hold empty elements
    if (++asked > kMaxRequestRanges) return std::nullopt;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view from = Trim(spec.substr(0, dash));
    const std::string_view to = Trim(spec.substr(dash + 1));
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (from.empty()) {
      // The last b bytes.
      if (!ParseNumber(to, b)) return std::nullopt;
      if (b > 0 && size > 0) ranges.push_back({b >= size ? 0 : size - b, size - 1});
      continue;
    }
    if (!ParseNumber(from, a)) return std::nullopt;
    if (!to.empty() && (!ParseNumber(to, b) || b < a)) return std::nullopt;
    if (a >= size) continue;
    ranges.push_back({a, to.empty() || b >= size ? size - 1 : b});
  }
  if (asked == 0) return std::nullopt;
  return ranges;
}

// The parts that carry `ranges`: a range that starts within or just after the part before it joins
// that part. Nothing when the parts would carry more bytes than the file holds (ranges that overlap
// out of order): the whole file costs no more.
std::optional<std::vector<ByteRange>> MergedParts(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  std::vector<ByteRange> parts;
  std::uint64_t bytes = 0;
  for (const ByteRange& range : ranges) {
    if (!parts.empty() && range.first >= parts.back().first &&
        (range.first <= parts.back().last || range.first - parts.back().last <= kMergeRangesWithin + 1)) {
      if (range.last > parts.back().last) {
        bytes += range.last - parts.back().last;
        parts.back().last = range.last;
      }
      continue;
    }
    parts.push_back(range);
    bytes += range.Length();
  }
  if (bytes > size) return std::nullopt;
  return parts;
}

}  // namespace

std::string EntityTag(std::string_view digest) { return "\"" + std::string(digest) + "\""; }

std::string HttpDate(std::int64_t seconds) {
  const time_t when = static_cast<time_t>(seconds);
  tm parts{};
  ::gmtime_r(&when, &parts);
  char text[64];
  // The C locale's names are the ones HTTP wants; strftime would follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7], parts.tm_mday,
                kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = Trim(text);
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text.substr(25) != " GMT") return std::nullopt;
  const auto digits = [&text](std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  tm parts{};
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (text.substr(8, 3) == kMonths[m]) month = m;
  if (month < 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return std::nullopt;
  if (!digits(5, 2, parts.tm_mday) || !digits(12, 4, parts.tm_year) || !digits(17, 2, parts.tm_hour) ||
      !digits(20, 2, parts.tm_min) || !digits(23, 2, parts.tm_sec))
    return std::nullopt;
  parts.tm_mon = month;
  parts.tm_year -= 1900;
  return static_cast<std::int64_t>(::timegm(&parts));
}

FilePlan PlanFileReply(const FileVersion& version, const FileConditions& conditions) {
  FilePlan plan;
  plan.length = version.size;
  const std::string tag = EntityTag(version.digest);

  // If-None-Match decides alone when present (RFC 9110 13.2.2).
  if (!conditions.ifNoneMatch.empty()) {
    if (TagListMatches(conditions.ifNoneMatch, tag)) {
      plan.status = 304;
      plan.length = 0;
      return plan;
    }
  } else if (!conditions.ifModifiedSince.empty() && version.modifiedSeconds) {
    const auto since = ParseHttpDate(conditions.ifModifiedSince);
    if (since && *version.modifiedSeconds <= *since) {
      plan.status = 304;
      plan.length = 0;
      return plan;
    }
  }

  if (conditions.range.empty()) return plan;
  // A range of another version is no use to the client: it gets the whole file.
  if (!conditions.ifRange.empty()) {
    const std::string_view ifRange = Trim(conditions.ifRange);
    const bool byTag = !ifRange.empty() && ifRange.front() == '"';
    const bool current =
        byTag ? ifRange == tag : version.modifiedSeconds && ParseHttpDate(ifRange) == version.modifiedSeconds;
    if (!current) return plan;
  }
  const std::optional<std::vector<ByteRange>> ranges = ParseRanges(conditions.range, version.size);
  if (!ranges) return plan;
  if (ranges->empty()) {
    plan.status = 416;
    plan.length = 0;
    plan.contentRange = "bytes */" + std::to_string(version.size);
    return plan;
  }
  std::optional<std::vector<ByteRange>> parts = MergedParts(*ranges, version.size);
  if (!parts) return plan;
  plan.status = 206;
  if (parts->size() == 1) {
    const ByteRange& part = parts->front();
    plan.offset = part.first;
    plan.length = part.Length();
    plan.contentRange = FormatContentRange({part, version.size});
    return plan;
  }
  plan.length = 0;
  for (const ByteRange& part : *parts) plan.length += part.Length();
  plan.parts = std::move(*parts);
  return plan;
}
