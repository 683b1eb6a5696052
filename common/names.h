#pragma once
// Every file name and word that differs between the Windows and the Linux build lives here;
// names_win32.cpp and names_posix.cpp give the values.
#include <string>
#include <string_view>
#include <vector>

namespace names {

extern const wchar_t* const kUpdaterFile;   // "Updater.exe" on Windows
extern const wchar_t* const kUpdater2File;  // "Updater2.exe" on Windows
extern const wchar_t* const kStartFile;     // "Start.exe" on Windows
extern const char* const kPlatform;         // "WinXP" (32-bit) or "Win64" on Windows: the platform value of every request

inline constexpr const wchar_t* kSettingsFile = L"Settings.dat";
inline constexpr const wchar_t* kSettings2File = L"Settings2.dat";
inline constexpr const wchar_t* kTempFile = L"temp.dat";
// Downloads in flight at once each have a slot: its temporary file (slot 0 is temp.dat, slot k
// is "tempK.dat"), the record that lets a later run resume it ("temp.dat.part") and the name
// that record is written under first ("temp.dat.part.new").
inline constexpr int kDownloadSlots = 16;
std::wstring TempFileName(int slot);
std::wstring PartRecordName(int slot);
std::wstring PartRecordFreshName(int slot);
// The replacement's copies, made beside their targets and moved over them.
extern const wchar_t* const kUpdaterNewFile;  // "Updater.exe.new" on Windows
inline constexpr const wchar_t* kSettingsNewFile = L"Settings.dat.new";
// A download moved to a folder on another file system is copied here first, beside its target.
inline constexpr const wchar_t* kMoveFile = L"temp.dat.move";
// Held locked by every Updater process while it works: one Updater per game folder.
inline constexpr const wchar_t* kLockFile = L"Updater.lock";
// The digests of the game's files kept between runs, and the name it is written under first.
inline constexpr const wchar_t* kDigestRecordFile = L"digests.dat";
inline constexpr const wchar_t* kDigestRecordTempFile = L"digests.new";
// The highest signed release this game folder has accepted, and the name it is written under first.
inline constexpr const wchar_t* kReleaseRecordFile = L"release.dat";
inline constexpr const wchar_t* kReleaseRecordTempFile = L"release.new";

inline constexpr const wchar_t* kCaption = L"Auto Update";

// Command-line words.
inline constexpr const wchar_t* kExecUpdate = L"exec_update";
inline constexpr const wchar_t* kExecReplace = L"exec_replace";
inline constexpr const wchar_t* kExecRunFull = L"exec_runfull";
inline constexpr const wchar_t* kExecRunSp = L"exec_runsp";

// Our working files in the game folder (temporary, staged and lock files): a listing may not name
// them, and only they are removed as leftovers of earlier runs.
std::vector<std::wstring> ReservedNames();
// The leftovers a run removes at its start (the lock file and the two records never are).
std::vector<std::wstring> LeftoverNames();

}  // namespace names

// True when a listed name (relative, '/' between folders) names one of our reserved files: any
// of them in the game folder itself, and the move file in any folder. Letters A-Z compare without
// regard to case; on Windows trailing dots and spaces are dropped as Win32 drops them.
bool IsReservedName(std::string_view name);
