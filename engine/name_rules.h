#pragma once
// Which file names from a listing may be written in the game's folder. A listing comes from the
// network: a name must not reach outside the folder or onto our own working file.
#include <string_view>

// True for a relative name that stays inside the current folder: not absolute, no drive letter,
// no ".." component, not the download's working file "temp.dat", and nothing the platform reads
// as a separator or stream marker.
bool IsSafeListedName(std::string_view name);

// The platform's own part of that rule.
bool IsPlatformSafeName(std::string_view name);
