#pragma once
// `check` on what the published Settings.dat of each game and platform tells players: the game
// they ask the server for (game=) must be published under the root, and the program the Updater
// starts (game_exe=) must be a file of the tree, or every player's first run ends in an error.
#include "server/game_catalog.h"
#include "server/limits_check.h"

void CheckPublishedSettings(GameCatalog& catalog, CheckReport& report);
