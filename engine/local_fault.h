#pragma once
// What the player reads about a fault that lies on this computer (a folder we may not write to, a
// full disk, a file in the way): the cause first, then what to do.
#include <cstdint>
#include <optional>
#include <string>

#include "common/files.h"

// "1.2 GB", "512 KB": a size as a player reads it.
std::wstring DescribeSize(std::uint64_t bytes);

// "Not enough disk space: 1.2 GB more needed on /path"; without a known amount, the same line
// without it. What one file found; the run tells what it needs as a whole (RunDiskSpaceFault).
std::wstring DiskSpaceFault(std::optional<std::uint64_t> missing, const std::wstring& folder);

// What the player reads when the run's files do not fit: how much the update still needs on the
// disk of `folder`, how much is free there, and how much to free.
std::wstring RunDiskSpaceFault(std::uint64_t needed, std::uint64_t available, const std::wstring& folder);

// The player's lines for a file fault met while creating, writing or moving our files: what stands
// in the way, and what to do about it.
std::wstring DescribeFileFault(const FileFault& fault);

// "The record of accepted releases is damaged: /path/release.dat" and what to do: read as none, it
// would let an older release be installed again.
std::wstring DamagedReleaseRecordFault(const std::wstring& path);
