#include "server/signed_tree_check.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "data/ed25519.h"
#include "server/extended_listings.h"
#include "server/listing_publisher.h"
#include "protocol/extended_listing.h"
#include "protocol/signed_listing.h"

namespace {

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The update_key= and update_key2= lines of the Settings.dat that a listing publishes.
std::vector<Ed25519PublicKey> PublishedKeys(const RootView& root, const std::string& base, const Listing& listing) {
  std::vector<Ed25519PublicKey> keys;
  for (const ListedDir& dir : listing.dirs) {
    for (const ListedFile& file : dir.files) {
      if (file.path != "Settings.dat") continue;
      const auto text = ReadWhole(root.Absolute(base + "/" + dir.name + "/" + file.path));
      std::istringstream lines(text.value_or(""));
      std::string line;
      while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (const char* name : {"update_key=", "update_key2="}) {
          const std::string prefix(name);
          if (line.rfind(prefix, 0) != 0) continue;
          if (const auto key = PublicKeyFromBase64(line.substr(prefix.size()))) keys.push_back(*key);
        }
      }
    }
  }
  return keys;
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
      const std::optional<std::string> body = ReadWhole(root->Absolute(game + "/" + platform + ".listing"));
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
      const std::string rest(check.Feed(*body));
      const SignatureError error = check.Finish();
      if (error != SignatureError::None) {
        report.problems.push_back(where + ": " + Describe(error) + "; sign again");
        continue;
      }
      std::string current;
      std::string why;
      if (!publisher.Extended(game, platform, listing, kExtendedForm, current, why)) {
        report.problems.push_back(where + ": " + why);
      } else if (current != rest) {
        report.problems.push_back(where + ": does not describe the files as they are now; sign again");
      }
      const std::uint64_t expires = check.Block().signedRelease.expires;
      if (static_cast<std::int64_t>(expires) - now < kExpiryWarningSeconds) {
        report.warnings.push_back(where + ": the signature expires " + UtcText(expires) +
                                  ", in less than 7 days; sign again");
      }
    }
  }
}
