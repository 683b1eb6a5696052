#pragma once
// What clients without the listing capability can take. They read at most kListingCapacity bytes
// of listing; a game whose full listing is longer is answered with just the Updater and its
// settings, so such a client replaces itself with one that asks for everything.
#include <optional>
#include <string>
#include <string_view>

#include "server/game_catalog.h"

// The file name of the Updater on `platform` ("WinXP", "Win64", "Linux"), or nothing for a
// platform no client asks for.
std::optional<std::string> UpdaterNameFor(std::string_view platform);

// The listing for earlier clients when `full` is too long for them: the Updater's directory
// holding only the Updater and "Settings.dat" entries (a settings file kept in another directory
// comes in that directory alone). Nothing when the listing has no Updater entry.
std::optional<Listing> ListingForEarlierClients(const Listing& full, std::string_view platform);
