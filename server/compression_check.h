#pragma once
// `check` on the large files whose bytes look compressed as one stream. A chunk map lets a player
// keep the bytes of a file that did not change; in one compressed stream a change anywhere changes
// every byte after it, so each update of such a file fetches all of it. Compressing each asset on
// its own (or storing them uncompressed in the archive) keeps the rest of the bytes as they were.
#include <cstdint>
#include <optional>
#include <string>

#include "server/game_catalog.h"
#include "server/limits_check.h"

// What one compressed stream the `size` bytes of `fd` look like ("gzip", "high entropy
// throughout", ...); nothing when they do not, or for media of one asset each.
std::optional<std::string> OneCompressedStream(int fd, std::uint64_t size);

// A warning for each listed file from the map threshold on that looks so, once per file however
// many names it is listed under.
void CheckCompressedFiles(GameCatalog& catalog, CheckReport& report);
