#pragma once
// Every file name and word that differs between the Windows and the Linux build lives here;
// names_win32.cpp and names_posix.cpp give the values.
#include <string>

namespace names {

extern const wchar_t* const kUpdaterFile;   // "Updater.exe" on Windows
extern const wchar_t* const kUpdater2File;  // "Updater2.exe" on Windows
extern const wchar_t* const kStartFile;     // "Start.exe" on Windows
extern const char* const kPlatform;         // "WinXP" (32-bit) or "Win64" on Windows: the platform value of every request

inline constexpr const wchar_t* kSettingsFile = L"Settings.dat";
inline constexpr const wchar_t* kSettings2File = L"Settings2.dat";
inline constexpr const wchar_t* kTempFile = L"temp.dat";

inline constexpr const wchar_t* kCaption = L"Auto Update";

// Command-line words.
inline constexpr const wchar_t* kExecUpdate = L"exec_update";
inline constexpr const wchar_t* kExecReplace = L"exec_replace";
inline constexpr const wchar_t* kExecRunFull = L"exec_runfull";
inline constexpr const wchar_t* kExecRunSp = L"exec_runsp";

}  // namespace names
