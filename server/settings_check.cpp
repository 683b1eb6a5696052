/*
 * For each game and platform whose listing builds, finds every listed directory that holds the
 * settings file and reads its game= and game_exe= values. A game= value that is missing, empty, or
 * names no game in the catalog is a problem. A game= value that names a different published game
 * is only a warning. A missing game_exe= is a problem, as is one that matches no file path in any
 * directory of the same listing. Matching follows Windows rules only on Windows platforms.
 */
#include "server/settings_check.h"

#include <algorithm>
#include <optional>

#include "common/ascii_case.h"
#include "common/text.h"
#include "data/settings.h"
#include "protocol/client_files.h"
#include "protocol/platform.h"

namespace {

// The name of a listed file as the Updater resolves game_exe=: Windows ignores letter case and
// takes '\' for '/'.
bool SameProgram(std::string listed, std::string wanted, bool windows) {
  // Off Windows, the match is exact, byte for byte.
  if (!windows) return listed == wanted;
  std::replace(listed.begin(), listed.end(), '\\', '/');
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  // On Windows, "Bin\Game.EXE" matches "bin/game.exe".
  return EqualsIgnoringAsciiCase(listed, wanted);
}

}  // namespace

void CheckPublishedSettings(GameCatalog& catalog, CheckReport& report) {
  const std::shared_ptr<const RootView> root = catalog.Root().Current();
  // The game list is taken once, so game= values are checked against the same list the loop walks.
  const std::vector<std::string> games = catalog.Games();
  for (const std::string& game : games) {
    for (const std::string& platform : catalog.Platforms(game)) {
      Listing listing;
      // A listing that fails to build is skipped without adding anything to the report.
      if (catalog.BuildListing(game, platform, listing) != LookupStatus::Ok) continue;
      const std::optional<Platform> known = PlatformFromValue(platform);
      // A platform value that is not recognised is treated as not Windows, so program names must
      // then match exactly.
      const bool windows = known && IsWindowsPlatform(*known);
      for (const ListedDir& dir : listing.dirs) {
        const bool hasSettings = std::any_of(dir.files.begin(), dir.files.end(), [](const ListedFile& file) {
          return file.path == clientfiles::kSettingsFile;
        });
        if (!hasSettings) continue;
        // The report names the file relative to the root, while the file itself is read through
        // its absolute path.
        const std::string where = Printable(game + "/" + platform + "/" + dir.name + "/" + std::string(clientfiles::kSettingsFile));
        const std::wstring path = ToWide(root->Absolute(game + "/" + platform + "/" + dir.name + "/" +
                                                        std::string(clientfiles::kSettingsFile)));
        const std::optional<std::string> asked = ReadSettingBytes(L"game", path);
        if (!asked || asked->empty()) {
          report.problems.push_back(where + ": no game= line; the Updater cannot ask for its game. Add game=" +
                                    Printable(game));
        } else if (std::find(games.begin(), games.end(), *asked) == games.end()) {
          report.problems.push_back(where + ": game=" + Printable(*asked) +
                                    " is not a game under this root; players would ask for a game the server does "
                                    "not have. Write game=" + Printable(game) + ", or publish that game");
        } else if (*asked != game) {
          report.warnings.push_back(where + ": game=" + Printable(*asked) + " sends the players of " +
                                    Printable(game) + " to another game; right only when moving them there on purpose");
        }
        const std::optional<std::string> program = ReadSettingBytes(L"game_exe", path);
        if (!program || program->empty()) {
          report.problems.push_back(where + ": no game_exe= line; the Updater has no game to start. Add the game's "
                                            "program, as named in the tree");
          // Without a program there is nothing to look up, so this directory's check ends here.
          continue;
        }
        // The program may sit in any directory of the listing, not only the one holding the
        // settings file.
        const bool listed = std::any_of(listing.dirs.begin(), listing.dirs.end(), [&](const ListedDir& other) {
          return std::any_of(other.files.begin(), other.files.end(),
                             [&](const ListedFile& file) { return SameProgram(file.path, *program, windows); });
        });
        if (!listed)
          report.problems.push_back(where + ": game_exe=" + Printable(*program) +
                                    " is not a file of the published tree; the Updater could not start the game. "
                                    "Publish it, or name the program the tree holds");
      }
    }
  }
}
