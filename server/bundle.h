#pragma once
// `update-server bundle`: what a player downloads once, made from the published tree so that the
// first run has nothing to fetch for it. For Windows a Setup.exe (NSIS) or a plain .zip of
// Start.exe, Updater.exe and Settings.dat; for Linux a .tar.gz of Start, Updater, Settings.dat,
// the GTK module, the icons and Start.desktop. Each holds one folder named for the game.
#include <cstdint>
#include <string>
#include <vector>

#include "server/game_catalog.h"

enum class BundleKind { Setup, Zip, TarGz };

struct BundleRequest {
  std::string game;
  std::string platform;
  std::string out;  // its ending chooses the kind: .exe or .zip for Windows, .tar.gz or .tgz for Linux
};

struct BundleReport {
  BundleKind kind = BundleKind::TarGz;
  std::vector<std::string> files;  // as named in the game folder
  bool keyed = false;              // Settings.dat carries update_key= lines
  std::uint64_t bytes = 0;
};

// The files a platform's bundle holds, in the order the player's folder lists them.
std::vector<std::string> BundleFiles(const std::string& platform);

// Writes the bundle to a temporary name beside `request.out` and renames it over `out`, so no
// half-written file ever stands there. False with the cause, and nothing changed at `out`.
bool MakeBundle(GameCatalog& catalog, const BundleRequest& request, BundleReport& report, std::string& error);
