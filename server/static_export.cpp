#include "server/static_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "data/md5.h"
#include "server/earlier_clients.h"
#include "protocol/protocol_limits.h"
#include "protocol/query_encoding.h"

namespace fs = std::filesystem;

namespace {

constexpr char kReleaseMark = '~';

bool WriteText(const fs::path& file, const std::string& text, std::string& error) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) {
    error = file.string() + ": cannot be written";
    return false;
  }
  return true;
}

// Copies `from` to `to` and checks that the copy holds the listed bytes; a file changed while
// it is exported fails the export rather than publishing a digest for other bytes. An identical
// file of an earlier release is linked instead of copied.
bool PlaceFile(const std::string& from, const fs::path& to, const std::string& digest, const fs::path& earlier,
               std::string& error) {
  std::error_code code;
  fs::create_directories(to.parent_path(), code);
  if (!earlier.empty() && GetFileMd5(earlier.string()) == digest) {
    fs::create_hard_link(earlier, to, code);
    if (!code) return true;
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, code);
  if (code) {
    error = from + ": " + code.message();
    return false;
  }
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  code);
  if (GetFileMd5(to.string()) != digest) {
    error = from + ": changed while it was exported; export again once it is written";
    return false;
  }
  return true;
}

Listing WithRelease(const Listing& listing, const std::string& release) {
  Listing renamed = listing;
  for (ListedDir& dir : renamed.dirs) dir.name = release + kReleaseMark + dir.name;
  return renamed;
}

std::string NewRelease(const fs::path& releases) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string release = "r" + std::to_string(seconds);
  // Two exports within one second: the next free second.
  for (long long next = seconds + 1; fs::exists(releases / release) || fs::exists(releases / ("." + release));
       ++next)
    release = "r" + std::to_string(next);
  return release;
}

// Seconds since the epoch named by a release folder, or -1 for anything else.
long long ReleaseSeconds(const std::string& name) {
  if (name.size() < 2 || name.front() != 'r') return -1;
  long long value = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || i > 18) return -1;
    value = value * 10 + (name[i] - '0');
  }
  return value;
}

std::size_t Prune(const fs::path& releases, const std::string& current, std::chrono::seconds keep) {
  // A release is served for `keep` after the one that replaced it was exported.
  std::vector<std::pair<long long, std::string>> found;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(releases, code)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.' && name.size() > 1 && ReleaseSeconds(name.substr(1)) >= 0) {
      fs::remove_all(entry.path(), code);  // an export that did not finish
      continue;
    }
    if (const long long seconds = ReleaseSeconds(name); seconds >= 0) found.emplace_back(seconds, name);
  }
  std::sort(found.begin(), found.end());
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::size_t pruned = 0;
  for (std::size_t i = 0; i + 1 < found.size(); ++i) {
    if (found[i].second == current) continue;
    const long long replacedAt = found[i + 1].first;
    if (now - replacedAt >= keep.count()) {
      fs::remove_all(releases / found[i].second, code);
      ++pruned;
    }
  }
  return pruned;
}

std::string NginxListen(const std::string& listen) {
  ListenAddress address;
  std::string error;
  if (!ParseListenAddress(listen, address, error)) return listen;
  if (address.anyFamily) return "[::]:" + std::to_string(address.Port()) + " ipv6only=off";
  if (address.ipv6) return "[" + address.host + "]:" + std::to_string(address.Port());
  return address.host + ":" + std::to_string(address.Port());
}

}  // namespace

std::string NginxSiteConfig(const std::string& out, const std::string& listen) {
  // Variables hold the query's values as they came: names on disk are encoded the same way, and
  // every value is held to a plain name first, since nginx does not normalise a path built from
  // variables (".." would climb out of OUT).
  return R"(# update-server export: the updater's two requests answered from files.
# Include this server block in nginx's http block, or run OUT/nginx.conf as it is.
map $arg_listing $kestrune_listing {
    "~^0*([2-9]|[1-9][0-9]+)$" extended;
    default earlier;
}
map $arg_dir $kestrune_release {
    "~^(?<release>r[0-9]+))" + std::string(1, kReleaseMark) + R"([^/]+$" $release;
    default "";
}

server {
    listen )" + NginxListen(listen) + R"(;
    root )" + out + R"(;
    server_tokens off;
    etag on;

    location = /web/update.php {
        if ($args ~ "(^|[=/&])\.\.($|[/&])|%2[eE]") { return 400; }
        if ($arg_game !~ "^[^/.][^/]*$") { return 400; }
        if ($arg_platform !~ "^[^/.][^/]*$") { return 400; }
        if ($arg_get = "1") { rewrite ^ /kestrune-file last; }
        rewrite ^ /kestrune-listing last;
    }

    # Listings change with every release: never stored by a cache.
    location = /kestrune-listing {
        internal;
        default_type text/plain;
        add_header Cache-Control "no-store" always;
        try_files /current/listings/$arg_game/$arg_platform/$kestrune_listing =404;
    }

    # A file's address names its release, so its bytes never change: caches keep it.
    location = /kestrune-file {
        internal;
        if ($kestrune_release = "") { return 404; }
        if ($arg_filename ~ "(^|/)(\.|$)|//") { return 404; }
        default_type application/octet-stream;
        add_header Cache-Control "public, max-age=31536000, immutable" always;
        try_files /releases/$kestrune_release/files/$arg_game/$arg_platform/$arg_dir/$arg_filename =404;
    }

    location / { return 404; }
}
)";
}

bool ExportReleases(GameCatalog& catalog, const ExportOptions& options, ExportReport& report, std::string& error) {
  std::error_code code;
  const fs::path out = fs::absolute(options.out);
  const fs::path releases = out / "releases";
  fs::create_directories(releases, code);
  for (const char* folder : {"logs", "tmp"}) fs::create_directories(out / folder, code);
  if (code) {
    error = out.string() + ": " + code.message();
    return false;
  }
  fs::path previous;
  if (fs::is_symlink(out / "current", code)) previous = fs::canonical(out / "current", code);

  report.release = NewRelease(releases);
  ExtendedRest extended;
  if (options.signer) {
    const std::optional<Sha256Digest> tree = TreeDigest(catalog);
    const std::optional<std::uint64_t> release = tree ? options.signer->ReleaseFor(*tree, error) : std::nullopt;
    if (!release) {
      if (!tree) error = "the crypto library failed";
      return false;
    }
    report.signedRelease = *release;
  }
  const fs::path staging = releases / ("." + report.release);
  fs::remove_all(staging, code);
  for (const std::string& game : catalog.Games()) {
    for (const std::string& platform : catalog.Platforms(game)) {
      Listing listing;
      if (catalog.BuildListing(game, platform, listing) != LookupStatus::Ok) continue;
      const Listing exported = WithRelease(listing, report.release);
      const fs::path gamePart = fs::path(EncodeQueryValue(game)) / EncodeQueryValue(platform);
      const fs::path listingFolder = staging / "listings" / gamePart;
      fs::create_directories(listingFolder, code);
      const std::string full = exported.Render();
      std::string earlier = full;
      if (full.size() > static_cast<std::size_t>(kListingCapacity)) {
        if (const auto reduced = ListingForEarlierClients(exported, platform)) earlier = reduced->Render();
      }
      std::vector<std::string> dirNames;
      for (const ListedDir& dir : exported.dirs) dirNames.push_back(dir.name);
      std::string extendedBody;
      if (!extended.Build(catalog, game, platform, listing, extendedBody, error, &dirNames)) return false;
      if (options.signer) {
        std::optional<std::string> signedBody =
            options.signer->Sign(game, platform, report.signedRelease, extendedBody, error);
        if (!signedBody) return false;
        extendedBody = std::move(*signedBody);
      }
      if (!WriteText(listingFolder / "extended", extendedBody, error) ||
          !WriteText(listingFolder / "earlier", earlier, error))
        return false;
      ++report.listings;
      const RootView& root = *catalog.Root().Current();
      for (std::size_t d = 0; d < listing.dirs.size(); ++d) {
        const ListedDir& dir = listing.dirs[d];
        if (exported.dirs[d].name.size() > kMaxDirName) {
          error = game + "/" + platform + "/" + dir.name + ": directory name too long to carry the release (" +
                  std::to_string(exported.dirs[d].name.size()) + " bytes with it; clients take " +
                  std::to_string(kMaxDirName) + ")";
          return false;
        }
        const fs::path dirPart = gamePart / EncodeQueryValue(exported.dirs[d].name);
        for (const ListedFile& file : dir.files) {
          const std::string source = root.Absolute(game + "/" + platform + "/" + dir.name + "/" + file.path);
          fs::path before;
          if (!previous.empty()) {
            const std::string previousRelease = previous.filename().string();
            before = previous / "files" / gamePart / EncodeQueryValue(previousRelease + kReleaseMark + dir.name) /
                     EncodeQueryValue(file.path);
            if (!fs::exists(before, code)) before.clear();
          }
          if (!PlaceFile(source, staging / "files" / dirPart / EncodeQueryValue(file.path), file.digest, before, error))
            return false;
          ++report.files;
        }
      }
    }
  }
  fs::create_directories(staging / "files", code);
  fs::rename(staging, releases / report.release, code);
  if (code) {
    error = (releases / report.release).string() + ": " + code.message();
    return false;
  }
  // The switch: a new link renamed over the old one, so every request sees one release or the other.
  const fs::path link = out / ".current.new";
  fs::remove(link, code);
  fs::create_directory_symlink(fs::path("releases") / report.release, link, code);
  if (!code) fs::rename(link, out / "current", code);
  if (code) {
    error = (out / "current").string() + ": " + code.message();
    return false;
  }

  const std::string site = NginxSiteConfig(out.string(), options.listen);
  const std::string nginx = "# Runs as it is: nginx -p " + out.string() + " -c " + (out / "nginx.conf").string() +
                            R"(
worker_processes auto;
pid )" + (out / "nginx.pid").string() + R"(;
error_log )" + (out / "logs/error.log").string() + R"(;
events { worker_connections 1024; }
http {
    access_log )" + (out / "logs/access.log").string() + R"( combined;
    sendfile on;
    tcp_nopush on;
    types_hash_max_size 2048;
    client_body_temp_path )" + (out / "tmp/body").string() + R"(;
    proxy_temp_path )" + (out / "tmp/proxy").string() + R"(;
    fastcgi_temp_path )" + (out / "tmp/fastcgi").string() + R"(;
    uwsgi_temp_path )" + (out / "tmp/uwsgi").string() + R"(;
    scgi_temp_path )" + (out / "tmp/scgi").string() + R"(;
    include )" + (out / "site.conf").string() + R"(;
}
)";
  if (!WriteText(out / "site.conf", site, error) || !WriteText(out / "nginx.conf", nginx, error)) return false;
  report.pruned = Prune(releases, report.release, options.keep);
  return true;
}
