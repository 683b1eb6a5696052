#pragma once
// The rules a listed file name is held to that need nothing but the name and the platform of the
// client that reads it. The client adds what only its file system can tell (engine/name_rules.h:
// how Windows folds letters, device names, a second spelling of one file); the server leaves out
// of its listings what clients would refuse.
#include <optional>
#include <string>
#include <string_view>

#include "protocol/platform.h"

// One name component as the platform's file system reads it: Win32 drops trailing dots and spaces
// ("temp.dat. " opens temp.dat).
std::string_view AsTheFileSystemReadsIt(Platform platform, std::string_view component);

// True when a listed name (relative, '/' between folders) names one of the platform's reserved
// files (clientfiles::ReservedNames) in the game folder itself, or a file below a folder that
// would stand in such a place ("temp.dat/x"), or the move file in any folder. Each component is
// read as the platform's file system reads it, and letters A-Z compare without regard to case.
bool IsReservedName(Platform platform, std::string_view name);

// Characters the platform cannot take in a name. Windows: a backslash is a separator, a colon
// starts a drive or an alternate data stream, and control characters and < > " | ? * cannot appear
// in a Win32 file name at all. On Linux every byte is an ordinary character of a name.
bool IsPlatformSafeName(Platform platform, std::string_view name);

// A relative name of a file inside the game folder as a client of `platform` takes it: not empty
// or absolute, no ".." component, not the folder or a folder ("." or a trailing "/"), nothing the
// platform cannot take, and not one of its reserved files.
bool IsAcceptableListedName(Platform platform, std::string_view name);

// True for a file path (relative to its directory) in the platform folder `platformValue` that
// the platform's client keeps for its own working files (IsReservedName): that client would
// refuse a listing that holds it. In a folder no client asks for, any platform's rule applies.
bool IsClientWorkingFile(std::string_view platformValue, std::string_view relative);

// Why `name` (one component; a file's when `isFile`) is never listed, or nothing when it may be: a
// comma or a line break cannot travel in a listing line, a backslash or a colon is refused by the
// Windows clients, and a file "temp.dat" at any depth is kept free for the download file.
std::optional<std::string> WhyNotListable(std::string_view name, bool isFile);
