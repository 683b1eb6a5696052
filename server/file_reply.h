#pragma once
// What a file request is answered with, from the file's version and the request's conditional
// and range headers: the whole file, a part of it, several parts, "not modified", or "range not
// satisfiable". Kept apart from the HTTP library so that every rule is plain to test. A listing's
// pack is answered by the same rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/multipart_ranges.h"

struct FileVersion {
  std::uint64_t size = 0;
  // Since the epoch, UTC; nothing for what has no time of its own (a pack), which then answers no
  // condition on a date.
  std::optional<std::int64_t> modifiedSeconds;
  std::string digest;  // MD5 text, or a pack's ID; the entity tag is this in quotes
};

// The request headers that bear on the answer; absent ones are empty.
struct FileConditions {
  std::string ifNoneMatch;
  std::string ifModifiedSince;
  std::string range;
  std::string ifRange;
};

struct FilePlan {
  unsigned status = 200;      // 200, 206, 304 or 416
  std::uint64_t offset = 0;   // of the bytes to send, when they are one piece
  std::uint64_t length = 0;   // the bytes of the file sent, in all
  std::string contentRange;   // for a 206 of one piece, and 416
  // A 206 of several pieces: a multipart/byteranges body with a part for each, in this order.
  std::vector<ByteRange> parts;
};

// Ranges that lie closer than this are sent as one part: the bytes between cost less than the
// head of another part.
inline constexpr std::uint64_t kMergeRangesWithin = 128;

FilePlan PlanFileReply(const FileVersion& version, const FileConditions& conditions);

std::string EntityTag(std::string_view digest);
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::int64_t seconds);
// The IMF-fixdate form only; nothing for anything else.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);
