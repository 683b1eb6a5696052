#pragma once
// A small file read whole into memory (a key, a counter, a published settings file, a signed
// listing), each reader with the limit of its own.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

// Reads `fd` from where it stands to its end into `bytes`. False, with errno set, when a read fails
// or more than `limit` bytes come (EFBIG); `bytes` then holds what came.
bool ReadToEnd(int fd, std::string& bytes, std::size_t limit = kNoReadLimit);

// The whole file at `path`; nothing when it cannot be opened or read, or holds more than `limit` bytes.
std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t limit = kNoReadLimit);
