#pragma once
// The highest signed release a game folder has accepted, kept in the folder so that an older
// release, replayed by anyone on the way to the server, is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text of the record: "release=N\n".
std::string EncodeReleaseRecord(std::uint64_t release);
// Nothing unless `bytes` is exactly what EncodeReleaseRecord writes.
std::optional<std::uint64_t> DecodeReleaseRecord(std::string_view bytes);

struct ReleaseRecord {
  bool damaged = false;       // present but unreadable or not a record
  std::uint64_t release = 0;  // 0 when there is none
};

// A missing record means no release accepted yet. Anything else that is not a record is damaged:
// reading it as 0 would let a replayed old release through.
ReleaseRecord LoadReleaseRecord(const std::wstring& path);
// Written through `temp` and moved over the record in one step.
bool SaveReleaseRecord(const std::wstring& path, const std::wstring& temp, std::uint64_t release);
