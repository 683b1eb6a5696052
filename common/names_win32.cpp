#include "common/names.h"

namespace names {
const wchar_t* const kUpdaterFile = L"Updater.exe";
const wchar_t* const kUpdater2File = L"Updater2.exe";
const wchar_t* const kStartFile = L"Start.exe";
const char* const kPlatform = "WinXP";
}  // namespace names
