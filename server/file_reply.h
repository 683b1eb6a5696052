#pragma once
// What a file request is answered with, from the file's version and the request's conditional
// and range headers: the whole file, a part of it, "not modified", or "range not satisfiable".
// Kept apart from the HTTP library so that every rule is plain to test.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct FileVersion {
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;  // since the epoch, UTC
  std::string digest;                // MD5 text; the entity tag is this in quotes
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
  std::uint64_t offset = 0;   // of the bytes to send
  std::uint64_t length = 0;
  std::string contentRange;   // for 206 and 416
};

FilePlan PlanFileReply(const FileVersion& version, const FileConditions& conditions);

std::string EntityTag(std::string_view digest);
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::int64_t seconds);
// The IMF-fixdate form only; nothing for anything else.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);
