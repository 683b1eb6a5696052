#pragma once
// The MD5 digest text of files.
#include <optional>
#include <string>

#include "data/md5_digest.h"

// Digest text of the whole file, or nothing when it cannot be opened (missing, a folder, or held
// exclusively by another process). `fileName` is 8-bit text, relative to the current directory.
std::optional<std::string> GetFileMd5(const std::string& fileName);
