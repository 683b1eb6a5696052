/*
 * Checks each game and platform that has a .listing file beside its folder. The signature must
 * verify against a key declared by a published Settings.dat, and the signed body must equal the
 * extended listing built from the files as they are now. PublishedKeys gathers the keys and
 * SignedListingCheck verifies the signature. ListingPublisher rebuilds the current body, and
 * FirstDifferences names the files that differ when the two bodies disagree. A signature close to
 * expiry adds a warning.
 */
#include "server/signed_tree_check.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>

#include "common/read_file_posix.h"
#include "data/ed25519.h"
#include "server/extended_listings.h"
#include "server/listing_publisher.h"
#include "protocol/extended_listing.h"
#include "protocol/listing_form.h"
#include "protocol/signed_listing.h"

namespace {

// The update_key= and update_key2= lines of the Settings.dat that a listing publishes.
std::vector<Ed25519PublicKey> PublishedKeys(const RootView& root, const std::string& base, const Listing& listing) {
  std::vector<Ed25519PublicKey> keys;
  for (const ListedDir& dir : listing.dirs) {
    for (const ListedFile& file : dir.files) {
      // Only files listed exactly as Settings.dat are read, in any directory of the listing.
      if (file.path != "Settings.dat") continue;
      const auto text = ReadWholeFile(root.Absolute(base + "/" + dir.name + "/" + file.path));
      // An unreadable file reads as empty text and adds no keys.
      std::istringstream lines(text.value_or(""));
      std::string line;
      while (std::getline(lines, line)) {
        // Lines ending in CRLF are accepted by dropping the final carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (const char* name : {"update_key=", "update_key2="}) {
          const std::string prefix(name);
          // rfind starting at 0 matches the prefix only at the start of the line.
          if (line.rfind(prefix, 0) != 0) continue;
          // A value that does not decode as a key is skipped without notice; each Settings.dat
          // found can add keys.
          if (const auto key = PublicKeyFromBase64(line.substr(prefix.size()))) keys.push_back(*key);
        }
      }
    }
  }
  return keys;
}

// "dir/name" -> the file's line, for each file line of an extended listing body.
std::map<std::string, std::string> FileLines(const std::string& body) {
  std::map<std::string, std::string> lines;
  std::istringstream in(body);
  std::string line;
  std::string dir;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(kDirectoryPrefix, 0) == 0) {
      // The directory name ends at the first comma; if there is none, find gives npos and substr
      // takes the rest of the line.
      dir = line.substr(kDirectoryPrefix.size(), line.find(',') - kDirectoryPrefix.size());
    } else if (!line.empty()) {
      // A file line is keyed by its current directory and its name up to the first comma; a later
      // line with the same key replaces the earlier one.
      lines[dir + "/" + line.substr(0, line.find(','))] = line;
    }
  }
  return lines;
}

// The first files in which the signed body and the tree's body differ, so the publisher knows what
// changed since signing.
std::string FirstDifferences(const std::string& signedBody, const std::string& current) {
  constexpr std::size_t kNamed = 5;
  const std::map<std::string, std::string> before = FileLines(signedBody);
  const std::map<std::string, std::string> now = FileLines(current);
  std::vector<std::string> differences;
  for (const auto& [file, line] : now) {
    const auto found = before.find(file);
    if (found == before.end()) {
      differences.push_back(file + " (new)");
    } else if (found->second != line) {
      differences.push_back(file + " (changed)");
    }
  }
  // Files found only in the signed body are reported as gone.
  for (const auto& [file, line] : before)
    if (!now.count(file)) differences.push_back(file + " (gone)");
  std::sort(differences.begin(), differences.end());
  // If every file line is equal but the bodies still differ, the difference lies in the directory
  // lines.
  if (differences.empty()) return "the directories";
  std::string text;
  for (std::size_t i = 0; i < differences.size() && i < kNamed; ++i)
    text += (i ? ", " : "") + Printable(differences[i]);
  // With eight differences, five names are shown, followed by "and 3 more".
  if (differences.size() > kNamed) text += " and " + std::to_string(differences.size() - kNamed) + " more";
  return text;
}

}  // namespace

void CheckSignedListings(GameCatalog& catalog, CheckReport& report) {
  const std::shared_ptr<const RootView> root = catalog.Root().Current();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ListingPublisher publisher(catalog);
  for (const std::string& game : catalog.Games()) {
    for (const std::string& platform : catalog.Platforms(game)) {
      const std::string where = Printable(game + "/" + platform + ".listing");
      // No .listing file means the pair is not signed, so it is not checked.
      const std::optional<std::string> body = ReadWholeFile(root->Absolute(game + "/" + platform + ".listing"));
      if (!body) continue;  // not signed
      Listing listing;
      if (catalog.BuildListing(game, platform, listing) != LookupStatus::Ok) continue;
      const std::vector<Ed25519PublicKey> keys = PublishedKeys(*root, game + "/" + platform, listing);
      if (keys.empty()) {
        report.warnings.push_back(where + ": signed, but the published Settings.dat has no update_key= to verify it "
                                          "with (players check nothing)");
        continue;
      }
      SignedListingCheck check({keys, game, platform, now, 0});
      // The text that Feed returns is what gets compared with the listing built from the current
      // files.
      const std::string rest(check.Feed(*body));
      const SignatureError error = check.Finish();
      if (error != SignatureError::None) {
        report.problems.push_back(where + ": " + Describe(error) + "; sign again");
        // A bad signature stops the check here, so content and expiry are not examined.
        continue;
      }
      std::string current;
      std::string why;
      if (!publisher.Extended(game, platform, listing, kExtendedForm, current, why)) {
        report.problems.push_back(where + ": " + why);
      } else if (current != rest) {
        report.problems.push_back(where + ": does not describe the files as they are now (" +
                                  FirstDifferences(rest, current) + "); sign again");
      }
      const std::uint64_t expires = check.Block().signedRelease.expires;
      // The signed subtraction keeps an expiry already in the past negative, so an expired
      // signature warns as well.
      if (static_cast<std::int64_t>(expires) - now < kExpiryWarningSeconds) {
        report.warnings.push_back(where + ": the signature expires " + UtcText(expires) +
                                  ", in less than 7 days; sign again");
      }
    }
  }
}
