#include "common/names.h"

namespace names {
// Each Windows build asks as its own platform, so it gets its own Updater.exe.
constexpr Platform kBuild = sizeof(void*) == 8 ? Platform::Win64 : Platform::WinXP;
const Platform kBuildPlatform = kBuild;
const char* const kPlatform = PlatformValue(kBuild).data();
const wchar_t* const kUpdaterFile = kWide<clientfiles::kWindowsUpdater>;
const wchar_t* const kUpdater2File = kWide<clientfiles::kWindowsUpdater2>;
const wchar_t* const kUpdaterNewFile = kWide<clientfiles::kWindowsUpdaterNew>;
const wchar_t* const kStartFile = L"Start.exe";
}  // namespace names
