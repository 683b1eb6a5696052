#pragma once
// `update-server export`: everything a plain web server needs to answer the updater's two
// requests from files, as one release among others:
//   OUT/releases/rSECONDS/listings/GAME/PLATFORM/extended          a form asked for (listing=2)
//   OUT/releases/rSECONDS/listings/GAME/PLATFORM/packed            the open form (listing=3)
//   OUT/releases/rSECONDS/listings/GAME/PLATFORM/earlier           for earlier clients
//   OUT/releases/rSECONDS/files/GAME/PLATFORM/rSECONDS~DIR/NAME    the files
//   OUT/releases/rSECONDS/packs/GAME/PLATFORM/rSECONDS~DIGEST      the open form's pack
//   OUT/releases/rSECONDS/maps/GAME/PLATFORM/MAPSHA256.kcmap       the large files' chunk maps
//   OUT/maps/GAME/PLATFORM/MAPSHA256.kcmap                         each linked there while kept
//   OUT/current -> releases/rSECONDS                               switched by one rename
//   OUT/site.conf, OUT/nginx.conf                                  the nginx configuration
// Names on disk are written as clients send them in the query (percent-encoded), since nginx
// hands the query's values over as they came. Every directory name in an exported listing
// carries its release, so a player whose run began before a switch keeps fetching the files of
// the listing it read; earlier releases stay for a while and are then pruned. A pack's ID carries
// its release the same way; nginx answers its ranges itself. A chunk map is named by its own
// SHA-256, as the open form's line names it, and found in OUT/maps, which holds the maps of every
// release kept.
#include <chrono>
#include <string>

#include "server/extended_listings.h"
#include "server/game_catalog.h"
#include "server/listen_address.h"

struct ExportOptions {
  std::string out;
  std::string listen = "0.0.0.0:80";
  std::chrono::seconds keep{24 * 3600};  // how long a release stays served after the next one
  ListingSigner* signer = nullptr;       // signs the extended listings when given
};

// What became of the nginx configuration in OUT.
enum class NginxConfig {
  New,      // there was none: nginx is to be started with it
  Changed,  // it differs from the one before: a running nginx serves the new release the old way
            // until it is reloaded
  Same,
};

struct ExportReport {
  std::string release;
  std::size_t listings = 0;
  std::size_t files = 0;
  std::size_t packs = 0;
  std::size_t maps = 0;       // chunk maps in the release
  std::size_t mapsBuilt = 0;  // of them, built for bytes the release before had no map of
  std::size_t pruned = 0;
  std::uint64_t signedRelease = 0;  // the release number signed, when signed
  NginxConfig nginx = NginxConfig::New;
};

// False with the cause when nothing was switched; OUT then still serves the release it had.
bool ExportReleases(GameCatalog& catalog, const ExportOptions& options, ExportReport& report, std::string& error);

// The nginx server block for `out`, listening on `listen` ("ADDR:PORT" as nginx writes it).
std::string NginxSiteConfig(const std::string& out, const std::string& listen);
