#include "common/names.h"

namespace names {
const wchar_t* const kUpdaterFile = L"Updater.exe";
const wchar_t* const kUpdater2File = L"Updater2.exe";
const wchar_t* const kStartFile = L"Start.exe";
const wchar_t* const kUpdaterNewFile = L"Updater.exe.new";
// Each Windows build gets its own Updater.exe from the server, so a self-update never changes
// a player's architecture.
const char* const kPlatform = sizeof(void*) == 8 ? "Win64" : "WinXP";
}  // namespace names

// Win32 drops trailing dots and spaces of a name: "temp.dat. " opens temp.dat.
std::string_view AsTheFileSystemReadsIt(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}
