/*
 * Turns a tree of game files into signed listings, and makes the key that signs them. RunKeygen
 * refuses an output path inside a published platform folder, has the crypto library generate an
 * Ed25519 key, writes it with CreateKeyFile and prints the public Settings.dat line. RunSign opens
 * the root, refuses a key kept inside it, loads the key and locks its release counter, then builds
 * every game and platform's extended listing before writing any. All listings then share one
 * release number, taken for the digest of the whole tree, and one expiry time.
 */
#include "server/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include "data/sha256.h"
#include "server/command_line.h"
#include "server/extended_listings.h"
#include "server/game_catalog.h"
#include "server/limits_check.h"
#include "server/listing_publisher.h"
#include "server/root_folder.h"
#include "server/signing_key.h"
#include "protocol/extended_listing.h"
#include "protocol/platform.h"
#include "protocol/signed_listing.h"

namespace {

// The platform folder (game/PLATFORM, below a root) that `path` would be written into, or empty:
// a key there would be published with the game's files.
std::string PublishedPlatformFolder(const std::string& path) {
  std::error_code error;
  // absolute then weakly_canonical resolves the links among the parts that exist, so a path that
  // reaches a platform folder through a symlink is still caught; if either call fails, the check
  // gives up and returns empty.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  if (error) return {};
  std::filesystem::path folder;
  int depth = 0;
  // depth counts the parts below "/". For /srv/games/demo/P/key, with P a value PlatformFromValue
  // accepts: srv is 1, games 2, demo 3, and P is 4, so /srv/games/demo/P is returned. A
  // platform-named part at depth 1 or 2 has no root and game folder above it and is passed over.
  for (const std::filesystem::path& part : resolved.parent_path()) {
    folder /= part;
    if (part == "/") continue;
    // The root and the game's folder above it.
    if (++depth >= 3 && PlatformFromValue(part.string())) return folder.string();
  }
  return {};
}

}  // namespace

int RunKeygen(const CommandOptions& options) {
  // The if's init-statement keeps the found folder scoped to the refusal.
  if (const std::string platform = PublishedPlatformFolder(options.out); !platform.empty()) {
    std::cerr << "update-server: keygen: " << options.out << " lies inside " << platform
              << ", a platform folder of a published tree, where it would be published; write it elsewhere\n";
    return kExitUsage;
  }
  const std::optional<Ed25519SecretKey> key = Ed25519SecretKey::Generate();
  if (!key) {
    std::cerr << "update-server: keygen: the crypto library could not make a key\n";
    return kExitProblems;
  }
  std::string error;
  if (!CreateKeyFile(options.out, *key, error)) {
    std::cerr << "update-server: keygen: " << error << '\n';
    return kExitProblems;
  }
  std::cerr << "wrote " << options.out << " (keep it secret, and keep a copy: players trust only it)\n"
            << "add this line to Settings.dat of every player's game folder:\n";
  // Only the public line goes to stdout, so it can be piped into Settings.dat; the secret stays in
  // the file.
  std::cout << UpdateKeyLine(key->Public()) << '\n';
  return 0;
}

namespace {

// The rest of a signed listing: the extended listing of one game and platform.
struct SignedPart {
  std::string game;
  std::string platform;
  std::string rest;
  std::size_t files = 0;
};

bool BuildPart(GameCatalog& catalog, ListingPublisher& publisher, SignedPart& part, std::string& error) {
  Listing listing;
  // A game or platform that cannot be listed fails the whole signing, while entries left out of a
  // listing only warn.
  if (catalog.BuildListing(part.game, part.platform, listing) != LookupStatus::Ok) {
    error = Printable(part.game + "/" + part.platform) + ": cannot be listed";
    return false;
  }
  for (const LeftOut& left : listing.leftOut) {
    std::cerr << "warning: " << Printable(left.where) << ": left out: " << left.why << '\n';
  }
  if (!publisher.Extended(part.game, part.platform, listing, kExtendedForm, part.rest, error)) return false;
  // The count is summed over every listed directory and is used only for the "signed" report line.
  for (const ListedDir& dir : listing.dirs) part.files += dir.files.size();
  return true;
}

// OUT/<game>/<platform>.listing, replaced in one rename.
bool WritePart(const SignedPart& part, const SignedRelease& release, const Ed25519SecretKey& key,
               const std::string& out, std::string& error) {
  const std::optional<std::string> body = WriteSignedListing(release, part.rest, key, &error);
  if (!body) return false;
  const std::string folder = out + "/" + part.game;
  // EEXIST is accepted, so signing again into an existing game folder works.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    error = folder + ": " + std::strerror(errno);
    return false;
  }
  return ReplaceFileAtomically(folder + "/" + part.platform + ".listing", *body, 0644, error);
}

}  // namespace

int RunSign(const CommandOptions& options) {
  std::string error;
  RootFolder root;
  if (!root.Open(options.root, error)) {
    std::cerr << "update-server: --root: " << error << '\n';
    return kExitUsage;
  }
  if (KeyInsideRoot(root, options.signingKey)) {
    std::cerr << "update-server: sign: the signing key lies inside --root, where it would be published; "
                 "move it out\n";
    return kExitUsage;
  }
  Ed25519SecretKey key;
  std::string warning;
  if (!LoadKeyFile(options.signingKey, key, error, warning)) {
    std::cerr << "update-server: --signing-key: " << error << '\n';
    return kExitUsage;
  }
  if (!warning.empty()) std::cerr << "warning: " << warning << '\n';
  // Open takes an exclusive flock on the key file, so it must succeed before ReleaseFor. Two
  // signings with one key then wait for each other instead of both taking the same number.
  ReleaseCounter counter(options.signingKey);
  if (!counter.Open(error)) {
    std::cerr << "update-server: sign: " << error << '\n';
    return kExitProblems;
  }

  GameCatalog catalog(root);
  ListingPublisher publisher(catalog);
  std::vector<SignedPart> parts;
  // Every part is built before any file is written. If one listing fails, no listing is replaced,
  // and each listing gets the same release.
  for (const std::string& game : catalog.Games()) {
    for (const std::string& platform : catalog.Platforms(game)) {
      SignedPart part{game, platform, {}, 0};
      if (!BuildPart(catalog, publisher, part, error)) {
        std::cerr << "update-server: sign: " << error << '\n';
        return kExitProblems;
      }
      parts.push_back(std::move(part));
    }
  }
  if (parts.empty()) {
    std::cerr << "update-server: sign: no game under " << root.Path() << '\n';
    return kExitProblems;
  }
  // The same digest update-server and export take, so one key's counter means one thing.
  const std::optional<Sha256Digest> contentDigest = publisher.TreeDigest();
  if (!contentDigest) {
    std::cerr << "update-server: sign: the crypto library failed\n";
    return kExitProblems;
  }
  // Content whose digest matches the last signing keeps that release; any other content gets the
  // next one, saved to disk before it is returned.
  const std::optional<std::uint64_t> release = counter.ReleaseFor(*contentDigest, error);
  if (!release) {
    std::cerr << "update-server: sign: " << error << '\n';
    return kExitProblems;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  // Example: expiresDays 30 gives now + 2,592,000 seconds, and every part carries this same
  // expiry.
  const std::uint64_t expires = static_cast<std::uint64_t>(now) + options.expiresDays * 86400;

  // Without --out, the listings are written into the root beside the game folders.
  const std::string out = options.out.empty() ? root.Path() : options.out;
  if (!options.out.empty()) ::mkdir(out.c_str(), 0755);  // an existing one is fine; a failure shows below
  int exitCode = 0;
  for (const SignedPart& part : parts) {
    const std::string where = Printable(part.game + "/" + part.platform);
    if (!WritePart(part, {part.game, part.platform, *release, expires}, key, out, error)) {
      std::cerr << "update-server: sign: " << where << ": " << error << '\n';
      exitCode = kExitProblems;
      // One failed write only sets the exit code; the other parts are still signed.
      continue;
    }
    std::cout << "signed " << where << ": release " << *release << ", " << part.files << " file(s), expires "
              << UtcText(expires) << '\n';
  }
  return exitCode;
}

