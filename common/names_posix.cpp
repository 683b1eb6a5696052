#include "common/names.h"

namespace names {
const wchar_t* const kUpdaterFile = L"Updater";
const wchar_t* const kUpdater2File = L"Updater2";
const wchar_t* const kStartFile = L"Start";
const char* const kPlatform = "Linux";
}  // namespace names
