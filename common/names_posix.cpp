/*
 * Linux values of the build's names: the Linux platform, sent with requests, and the protocol's
 * Linux Updater files, widened when compiled.
 */
#include "common/names.h"

namespace names {
constexpr Platform kBuild = Platform::Linux;
const Platform kBuildPlatform = kBuild;
const char* const kPlatform = PlatformValue(kBuild).data();
const wchar_t* const kUpdaterFile = kWide<clientfiles::kLinuxUpdater>;
const wchar_t* const kUpdater2File = kWide<clientfiles::kLinuxUpdater2>;
const wchar_t* const kUpdaterNewFile = kWide<clientfiles::kLinuxUpdaterNew>;
const wchar_t* const kStartFile = L"Start";
}  // namespace names
