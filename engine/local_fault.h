#pragma once
// The player's one line about a fault that lies on this computer (a folder we may not write to, a
// full disk, a file in the way), shown after the usual message of the run's outcome.
#include <cstdint>
#include <optional>
#include <string>

#include "common/files.h"

// "1.2 GB", "512 KB": a size as a player reads it.
std::wstring DescribeSize(std::uint64_t bytes);

// "Not enough disk space: 1.2 GB more needed on /path"; without a known amount, the same line
// without it.
std::wstring DiskSpaceFault(std::optional<std::uint64_t> missing, const std::wstring& folder);

// The line for a file fault met while creating, writing or moving our files.
std::wstring DescribeFileFault(const FileFault& fault);

// "The record of accepted releases is damaged: /path/release.dat": read as none, it would let an
// older release be installed again.
std::wstring DamagedReleaseRecordFault(const std::wstring& path);
