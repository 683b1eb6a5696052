#pragma once
// Every file name and word that differs between the Windows and the Linux build lives here;
// names_win32.cpp and names_posix.cpp choose the build's platform. The game folder's files that
// the server knows too (the Updater, the settings and the working files a listing may not name)
// are those of protocol/client_files.h, widened here for the file functions.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client_files.h"
#include "protocol/platform.h"

namespace names {

// An ASCII name of the protocol as a wide string, made when the program is compiled.
template <const std::string_view& Name>
struct Widened {
  static constexpr std::array<wchar_t, Name.size() + 1> text = [] {
    std::array<wchar_t, Name.size() + 1> wide{};
    for (std::size_t i = 0; i < Name.size(); ++i) wide[i] = static_cast<wchar_t>(Name[i]);
    return wide;
  }();
};
template <const std::string_view& Name>
inline constexpr const wchar_t* kWide = Widened<Name>::text.data();

extern const Platform kBuildPlatform;       // WinXP (32-bit) or Win64 on Windows, Linux on Linux
extern const char* const kPlatform;         // its value, sent with every request
extern const wchar_t* const kUpdaterFile;   // "Updater.exe" on Windows
extern const wchar_t* const kUpdater2File;  // "Updater2.exe" on Windows
extern const wchar_t* const kStartFile;     // "Start.exe" on Windows

inline constexpr const wchar_t* kSettingsFile = kWide<clientfiles::kSettingsFile>;
inline constexpr const wchar_t* kSettings2File = kWide<clientfiles::kSettings2File>;
inline constexpr const wchar_t* kTempFile = kWide<clientfiles::kTempFile>;
// The download slots' temporary files and the records beside them (clientfiles::TempFileName).
inline constexpr int kDownloadSlots = clientfiles::kDownloadSlots;
std::wstring TempFileName(int slot);
std::wstring PartRecordName(int slot);
std::wstring PartRecordFreshName(int slot);
// The replacement's copies, made beside their targets and moved over them.
extern const wchar_t* const kUpdaterNewFile;  // "Updater.exe.new" on Windows
inline constexpr const wchar_t* kSettingsNewFile = kWide<clientfiles::kSettingsNewFile>;
inline constexpr const wchar_t* kMoveFile = kWide<clientfiles::kMoveFile>;
inline constexpr const wchar_t* kLockFile = kWide<clientfiles::kLockFile>;
inline constexpr const wchar_t* kDigestRecordFile = kWide<clientfiles::kDigestRecordFile>;
inline constexpr const wchar_t* kDigestRecordTempFile = kWide<clientfiles::kDigestRecordTempFile>;
inline constexpr const wchar_t* kReleaseRecordFile = kWide<clientfiles::kReleaseRecordFile>;
inline constexpr const wchar_t* kReleaseRecordTempFile = kWide<clientfiles::kReleaseRecordTempFile>;

inline constexpr const wchar_t* kCaption = L"Auto Update";

// Command-line words.
inline constexpr const wchar_t* kExecUpdate = L"exec_update";
inline constexpr const wchar_t* kExecReplace = L"exec_replace";
inline constexpr const wchar_t* kExecRunFull = L"exec_runfull";
inline constexpr const wchar_t* kExecRunSp = L"exec_runsp";

// The leftovers a run removes at its start (clientfiles::LeftoverNames of the build's platform).
std::vector<std::wstring> LeftoverNames();

}  // namespace names
