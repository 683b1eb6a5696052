/*
 * Builds the reduced listing for clients that read only a short one. UpdaterNameFor maps a
 * platform value to the Updater's file name. ListingForEarlierClients finds the first directory
 * holding that file and keeps only that entry plus a settings entry. The settings entry comes from
 * the same directory, or else from the first other directory that holds one.
 */
#include "server/earlier_clients.h"

#include <algorithm>

#include "common/ascii_case.h"
#include "protocol/client_files.h"

namespace {

// Clients find these entries without regard to letter case (A-Z only).
const ListedFile* FindEntry(const ListedDir& dir, std::string_view name) {
  // Returns the first entry that matches, so a later duplicate differing only in case is never
  // used.
  for (const ListedFile& file : dir.files)
    if (EqualsIgnoringAsciiCase(file.path, name)) return &file;
  return nullptr;
}

}  // namespace

std::optional<std::string> UpdaterNameFor(std::string_view platform) {
  const std::optional<Platform> known = PlatformFromValue(platform);
  // An unknown platform value yields nothing, so the caller gets no reduced listing.
  if (!known) return std::nullopt;
  return std::string(clientfiles::UpdaterFile(*known));
}

std::optional<Listing> ListingForEarlierClients(const Listing& full, std::string_view platform) {
  const auto updaterName = UpdaterNameFor(platform);
  if (!updaterName) return std::nullopt;
  const ListedDir* home = nullptr;
  const ListedFile* updater = nullptr;
  // Directories are searched in the full listing's order, and the first one holding the Updater
  // wins.
  for (const ListedDir& dir : full.dirs) {
    if ((updater = FindEntry(dir, *updaterName))) {
      home = &dir;
      break;
    }
  }
  if (!home) return std::nullopt;

  Listing reduced;
  ListedDir first{home->name, {*updater}};
  if (const ListedFile* settings = FindEntry(*home, clientfiles::kSettingsFile)) first.files.push_back(*settings);
  std::sort(first.files.begin(), first.files.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
  // Two entries mean the settings file was found beside the Updater.
  const bool settingsBeside = first.files.size() == 2;
  reduced.dirs.push_back(std::move(first));
  if (!settingsBeside) {
    // The Updater's directory was already searched and has no settings entry, so only another
    // directory can match. If none does, the listing holds the Updater alone.
    for (const ListedDir& dir : full.dirs) {
      if (const ListedFile* settings = FindEntry(dir, clientfiles::kSettingsFile)) {
        reduced.dirs.push_back({dir.name, {*settings}});
        break;
      }
    }
    // Directories are ordered by name, so the settings directory may come before the Updater's.
    std::sort(reduced.dirs.begin(), reduced.dirs.end(),
              [](const ListedDir& a, const ListedDir& b) { return a.name < b.name; });
  }
  return reduced;
}
