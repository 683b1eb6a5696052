#pragma once
// The files a client keeps in the game folder for itself, by platform: the Updater it replaces,
// its settings, and its working files (temporary, staged, record and lock files). A listing may
// not name the working files, so the server knows them too; the client takes its own platform's
// names from here (common/names.h). Header-only, so the client's file utilities need no more of
// the protocol than these names.
#include <string>
#include <string_view>
#include <vector>

#include "protocol/platform.h"

namespace clientfiles {

// The Updater, its staged copy and the copy made beside it while it is replaced.
inline constexpr std::string_view kWindowsUpdater = "Updater.exe";
inline constexpr std::string_view kWindowsUpdater2 = "Updater2.exe";
inline constexpr std::string_view kWindowsUpdaterNew = "Updater.exe.new";
inline constexpr std::string_view kLinuxUpdater = "Updater";
inline constexpr std::string_view kLinuxUpdater2 = "Updater2";
inline constexpr std::string_view kLinuxUpdaterNew = "Updater.new";

constexpr std::string_view UpdaterFile(Platform platform) {
  return IsWindowsPlatform(platform) ? kWindowsUpdater : kLinuxUpdater;
}
constexpr std::string_view Updater2File(Platform platform) {
  return IsWindowsPlatform(platform) ? kWindowsUpdater2 : kLinuxUpdater2;
}
constexpr std::string_view UpdaterNewFile(Platform platform) {
  return IsWindowsPlatform(platform) ? kWindowsUpdaterNew : kLinuxUpdaterNew;
}

inline constexpr std::string_view kSettingsFile = "Settings.dat";
inline constexpr std::string_view kSettings2File = "Settings2.dat";
inline constexpr std::string_view kSettingsNewFile = "Settings.dat.new";
inline constexpr std::string_view kTempFile = "temp.dat";
// A download moved to a folder on another file system is copied here first, beside its target.
inline constexpr std::string_view kMoveFile = "temp.dat.move";
// Held locked by every Updater process while it works: one Updater per game folder.
inline constexpr std::string_view kLockFile = "Updater.lock";
// The digests of the game's files kept between runs, and the name it is written under first.
inline constexpr std::string_view kDigestRecordFile = "digests.dat";
inline constexpr std::string_view kDigestRecordTempFile = "digests.new";
// The highest signed release the game folder has accepted, and the name it is written under first.
inline constexpr std::string_view kReleaseRecordFile = "release.dat";
inline constexpr std::string_view kReleaseRecordTempFile = "release.new";

// Downloads in flight at once each have a slot: its temporary file (slot 0 is temp.dat, slot k
// is "tempK.dat"), the record that lets a later run resume it ("temp.dat.part") and the name
// that record is written under first ("temp.dat.part.new").
inline constexpr int kDownloadSlots = 16;
inline std::string TempFileName(int slot) {
  return slot == 0 ? std::string(kTempFile) : "temp" + std::to_string(slot) + ".dat";
}
inline std::string PartRecordName(int slot) { return TempFileName(slot) + ".part"; }
inline std::string PartRecordFreshName(int slot) { return PartRecordName(slot) + ".new"; }

// What a run removes at its start as leftovers of an earlier one (the lock file and the two
// records never are).
inline std::vector<std::string> LeftoverNames(Platform platform) {
  std::vector<std::string> leftovers;
  for (const std::string_view name : {kMoveFile, Updater2File(platform), kSettings2File, UpdaterNewFile(platform),
                                      kSettingsNewFile, kDigestRecordTempFile, kReleaseRecordTempFile}) {
    leftovers.emplace_back(name);
  }
  for (int slot = 0; slot < kDownloadSlots; ++slot) {
    leftovers.push_back(TempFileName(slot));
    leftovers.push_back(PartRecordName(slot));
    leftovers.push_back(PartRecordFreshName(slot));
  }
  return leftovers;
}

// Every working file: the leftovers, the lock file and the two records.
inline std::vector<std::string> ReservedNames(Platform platform) {
  std::vector<std::string> reserved = LeftoverNames(platform);
  for (const std::string_view name : {kLockFile, kDigestRecordFile, kReleaseRecordFile}) reserved.emplace_back(name);
  return reserved;
}

}  // namespace clientfiles
