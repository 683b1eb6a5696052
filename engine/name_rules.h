#pragma once
// Which file names from a listing may be written in the game's folder. A listing comes from the
// network: a name must not reach outside the folder, name a folder, or land on one of our own
// working files, however the platform's file system resolves it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii_case.h"
#include "protocol/name_set.h"

// True for a relative name of a file inside the current folder: valid UTF-8, one that a client of
// this build's platform accepts (IsAcceptableListedName of protocol/listed_names.h), that resolves to a file
// inside the folder and to none of our reserved files through the platform's own resolution (on
// Windows, devices and letters beyond A-Z folded), and that is not another spelling of the
// Updater's own files.
bool IsSafeListedName(std::string_view name);

// The file a name resolves to, as the file system sees it: components joined by '/', without
// empty and "." components; on Windows, trailing dots and spaces dropped and letters in one case.
// Nothing when the name resolves to no file inside the folder.
std::optional<std::wstring> LocalNameKey(std::string_view name);

// The names of one listing so far: a second spelling of a file already listed (which the file
// system would resolve to the same file) is refused; the same spelling again is not.
class ListedNames {
 public:
  bool Add(std::string_view name) { return AddInDirectory(name, 0).has_value(); }
  // The same, for a name listed in directory number `directory`: nothing when it is refused, else
  // whether it is new to that directory (directories are numbered in listing order).
  std::optional<bool> AddInDirectory(std::string_view name, std::uint32_t directory);

 private:
  // The first spelling of each file, found by the hash of its local key; spellings whose keys
  // share a hash are told apart by their keys.
  NameSet m_spellings;
  std::vector<std::uint32_t> m_lastDirectory;  // by spelling: the last directory that listed it
};
