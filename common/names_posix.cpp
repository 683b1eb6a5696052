#include "common/names.h"

namespace names {
const wchar_t* const kUpdaterFile = L"Updater";
const wchar_t* const kUpdater2File = L"Updater2";
const wchar_t* const kStartFile = L"Start";
const wchar_t* const kUpdaterNewFile = L"Updater.new";
const char* const kPlatform = "Linux";
}  // namespace names

// A Linux name is taken byte for byte.
std::string_view AsTheFileSystemReadsIt(std::string_view name) { return name; }
