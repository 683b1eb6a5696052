#pragma once
// Reads exactly `size` bytes, going on after short reads; false at an error or the file's end.
#include <cstddef>
#include <cstdint>

#include "common/files.h"

inline bool ReadFully(InputFile& file, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const std::int64_t got = file.Read(at, size);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}
