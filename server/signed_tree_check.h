#pragma once
// `check` on a tree signed by `update-server sign`: every GAME/PLATFORM.listing must verify with
// the keys the platform's published Settings.dat gives players, describe the tree as it is now,
// and not be about to expire.
#include "server/game_catalog.h"
#include "server/limits_check.h"

// Signatures closer than this to their expiry are warned about.
inline constexpr std::int64_t kExpiryWarningSeconds = 7 * 86400;

void CheckSignedListings(GameCatalog& catalog, CheckReport& report);
