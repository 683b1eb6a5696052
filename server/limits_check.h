#pragma once
// What the updater can take from a listing: every game under the root is held against the
// client's limits, at start-up and by the "check" command.
#include <cstddef>
#include <string>
#include <vector>

#include "server/game_catalog.h"
#include "protocol/protocol_limits.h"

struct CheckFindings {
  std::vector<std::string> problems;  // what keeps players from installing or updating
  std::vector<std::string> warnings;  // what players do not get, or get in a roundabout way
  // Listings past what earlier clients read, which they get in a roundabout way: one warning for
  // them all ("game/platform (N bytes)" each).
  std::vector<std::string> pastEarlierClients;
};

// One line per finding, "game/platform/...: what is wrong", control bytes escaped.
CheckFindings CheckListing(const std::string& game, const std::string& platform, const Listing& listing);

struct CheckReport {
  std::size_t games = 0;
  std::size_t listings = 0;
  std::size_t files = 0;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
};

// Every platform folder of every game under the root. Each warning is said once.
CheckReport CheckCatalog(GameCatalog& catalog);

// The report as `check` prints it: every line starts with "error: ", "warning: " or "ok: ".
std::string CheckReportLines(const CheckReport& report);
// The same findings as one JSON object: ok, the counts, errors and warnings (lines without their
// prefixes).
std::string CheckReportJson(const CheckReport& report);

// `text` with control bytes written as \xNN, so that one problem stays one line.
std::string Printable(const std::string& text);
