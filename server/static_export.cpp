#include "server/static_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/file_identity_posix.h"
#include "data/md5.h"
#include "protocol/content_chunks.h"
#include "protocol/protocol_limits.h"
#include "protocol/query_encoding.h"
#include "server/limits_check.h"
#include "server/listing_publisher.h"
#include "server/map_store.h"
#include "server/signing_key.h"

namespace fs = std::filesystem;

namespace {

constexpr char kReleaseMark = '~';
// The listing file of clients without the listing capability; each form they ask for with it has
// a file of its name.
constexpr const char* kEarlierListing = "earlier";
// A chunk map's file in a release: its own SHA-256 and this, as nginx finds it from the map request.
constexpr const char* kMapSuffix = ".kcmap";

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

// A regular expression for the listing parameter's values that reach `value` (one digit), leading
// zeros allowed: the values that ask for the form of that capability.
std::string CapabilityAtLeast(unsigned value) {
  return "~^0*([" + std::to_string(value) + "-9]|[1-9][0-9]+)$";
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
  std::string site = R"(# update-server export: the updater's two requests answered from files.
# Include this server block in nginx's http block, or run OUT/nginx.conf as it is.
map @listing@ $kestrune_listing {
@forms@    default @earlier@;
}
map @dir@ $kestrune_release {
    "~^(?<release>r[0-9]+)@mark@[^/]+$" $release;
    default "";
}
map @pack@ $kestrune_pack_release {
    "~^(?<pack_release>r[0-9]+)@mark@[0-9a-f]+$" $pack_release;
    default "";
}

server {
    listen @listen@;
    root @out@;
    server_tokens off;
    etag on;

    location = @script@ {
        if ($args ~ "(^|[=/&])\.\.($|[/&])|%2[eE]") { return 400; }
        if (@game@ !~ "^[^/.][^/]*$") { return 400; }
        if (@platform@ !~ "^[^/.][^/]*$") { return 400; }
        if (@get@ = "@file@") { rewrite ^ /kestrune-file last; }
        if (@get@ = "@getpack@") { rewrite ^ /kestrune-pack last; }
        if (@get@ = "@getmap@") { rewrite ^ /kestrune-map last; }
        rewrite ^ /kestrune-listing last;
    }

    # Listings change with every release: never stored by a cache.
    location = /kestrune-listing {
        internal;
        default_type text/plain;
        add_header Cache-Control "no-store" always;
        try_files /current/listings/@game@/@platform@/$kestrune_listing =404;
    }

    # A file's address names its release, so its bytes never change: caches keep it.
    location = /kestrune-file {
        internal;
        if ($kestrune_release = "") { return 404; }
        if (@filename@ ~ "(^|/)(\.|$)|//") { return 404; }
        default_type application/octet-stream;
        add_header Cache-Control "public, max-age=31536000, immutable" always;
        try_files /releases/$kestrune_release/files/@game@/@platform@/@dir@/@filename@ =404;
    }

    # The open form's pack, fetched by ranges (nginx answers several in one multipart reply). Its
    # ID names its release and its bytes: caches keep it.
    location = /kestrune-pack {
        internal;
        if ($kestrune_pack_release = "") { return 404; }
        default_type application/octet-stream;
        add_header Cache-Control "public, max-age=31536000, immutable" always;
        try_files /releases/$kestrune_pack_release/packs/@game@/@platform@/@pack@ =404;
    }

    # A chunk map of a release kept, named by its own SHA-256 as the open form's line names it: its
    # bytes never change.
    location = /kestrune-map {
        internal;
        if (@map@ !~ "^[0-9a-f]{64}$") { return 404; }
        default_type application/octet-stream;
        add_header Cache-Control "public, max-age=31536000, immutable" always;
        try_files /maps/@game@/@platform@/@map@@mapsuffix@ =404;
    }

    location / { return 404; }
}
)";
  const auto argument = [](std::string_view name) { return "$arg_" + std::string(name); };
  // The listing file of the latest form a capability value reaches; the first regex that matches wins.
  std::string forms;
  for (auto form = ListingForms().rbegin(); form != ListingForms().rend(); ++form) {
    if ((*form)->capability != 0) {
      forms += "    \"" + CapabilityAtLeast((*form)->capability) + "\" " + std::string((*form)->name) + ";\n";
    }
  }
  const std::pair<std::string_view, std::string> values[] = {
      {"@listing@", argument(query::kListing)},
      {"@forms@", forms},
      {"@earlier@", kEarlierListing},
      {"@dir@", argument(query::kDir)},
      {"@mark@", std::string(1, kReleaseMark)},
      {"@listen@", NginxListen(listen)},
      {"@out@", out},
      {"@script@", kScriptPath},
      {"@game@", argument(query::kGame)},
      {"@platform@", argument(query::kPlatform)},
      {"@get@", argument(query::kGet)},
      {"@file@", std::string(query::kGetFile)},
      {"@getpack@", std::string(query::kGetPack)},
      {"@pack@", argument(query::kPack)},
      {"@getmap@", std::string(query::kGetMap)},
      {"@mapsuffix@", kMapSuffix},
      {"@map@", argument(query::kMap)},
      {"@filename@", argument(query::kFileName)},
  };
  // Each placeholder is filled once, left to right, so a value that holds '@' stays as it is.
  std::string filled;
  for (std::size_t at = 0; at < site.size();) {
    bool matched = false;
    for (const auto& [placeholder, value] : values) {
      if (site.compare(at, placeholder.size(), placeholder) == 0) {
        filled += value;
        at += placeholder.size();
        matched = true;
        break;
      }
    }
    if (!matched) filled += site[at++];
  }
  return filled;
}

namespace {

// One export under way: the release it writes and what its steps hand on to each other.
struct ExportRun {
  fs::path out;
  fs::path releases;
  fs::path staging;   // releases/.rSECONDS, renamed to releases/rSECONDS once complete
  fs::path previous;  // the release OUT/current named before, if any
  std::string release;
  // The listings staged, whose files are staged next.
  struct Staged {
    std::string game;
    std::string platform;
    Listing listing;
    std::optional<PackLayout> pack;  // of its open form's listing
  };
  std::vector<Staged> staged;
};

// Where OUT keeps the release's files and listings of one game and platform, as the query names them.
fs::path GamePart(const std::string& game, const std::string& platform) {
  return fs::path(EncodeQueryValue(game)) / EncodeQueryValue(platform);
}

// The chunk maps of a release, made while its open-form listings are written, so that every large
// file's line names its map: staging/maps/GAME/PLATFORM/MAP.kcmap. A map of the same bytes that a
// release kept or this one already has is linked, never built again.
class ExportMaps : public ChunkMapSource {
 public:
  ExportMaps(GameCatalog& catalog, const ExportRun& run) : m_catalog(catalog), m_run(run) {}

  std::optional<Sha256Digest> MapOf(const MapWanted& file) override {
    if (!m_error.empty()) return std::nullopt;
    const fs::path folder = m_run.staging / "maps" / GamePart(file.game, file.platform);
    std::error_code code;
    fs::create_directories(folder, code);
    if (const auto made = m_made.find(file.sha256); made != m_made.end()) {
      return Link(made->second.second, folder, made->second.first) ? std::optional(made->second.first) : std::nullopt;
    }
    if (const auto before = Earlier().find(file.sha256); before != Earlier().end()) {
      // Read whole and checked (a small share of the file): a damaged map is built again.
      if (const std::optional<Sha256Digest> map = CheckChunkMapFile(before->second.string(), file.sha256)) {
        const fs::path target = folder / (Sha256ToHex(*map) + kMapSuffix);
        fs::create_hard_link(before->second, target, code);
        if (!code) {
          m_made[file.sha256] = {*map, target};
          ++linked;
          return map;
        }
      }
    }
    return Build(file, folder);
  }

  // The first map that could not be made, once the export must stop.
  const std::string& Error() const { return m_error; }

  std::size_t built = 0;
  std::size_t linked = 0;

 private:
  // Links the map made at `from` into `folder` as well (another game or platform lists the same bytes).
  bool Link(const fs::path& from, const fs::path& folder, const Sha256Digest& map) {
    const fs::path target = folder / (Sha256ToHex(map) + kMapSuffix);
    std::error_code code;
    if (fs::exists(target, code)) return true;
    fs::create_hard_link(from, target, code);
    if (code) m_error = target.string() + ": " + code.message();
    return !code;
  }

  std::optional<Sha256Digest> Build(const MapWanted& file, const fs::path& folder) {
    const std::string where = file.game + "/" + file.platform + "/" + file.dir + "/" + file.fileName;
    UniqueFd fd;
    struct stat info {};
    if (m_catalog.OpenFile(file.game, file.platform, file.dir, file.fileName, fd, info) != LookupStatus::Ok ||
        !(IdentityOf(info) == file.identity)) {
      m_error = Printable(where) + ": changed while it was exported; export again once it is written";
      return std::nullopt;
    }
    std::optional<std::string> map = BuildChunkMap(fd.Get(), static_cast<std::uint64_t>(info.st_size), file.sha256);
    struct stat after {};
    if (map && (::fstat(fd.Get(), &after) != 0 || !(IdentityOf(after) == file.identity))) {
      m_error = Printable(where) + ": changed while it was exported; export again once it is written";
      return std::nullopt;
    }
    const std::optional<Sha256Digest> digest = map ? Sha256::Of(*map) : std::nullopt;
    if (!digest) {
      // A file too large for any map, or one that cannot be read now, is fetched whole.
      ChunkRule rule;
      if (map || ChunkRuleFor(static_cast<std::uint64_t>(info.st_size), rule)) {
        m_error = Printable(where) + ": its chunk map cannot be made (a read or the crypto library failed)";
      }
      return std::nullopt;
    }
    const fs::path target = folder / (Sha256ToHex(*digest) + kMapSuffix);
    if (!ReplaceFileAtomically(target.string(), *map, 0644, m_error)) return std::nullopt;
    m_made[file.sha256] = {*digest, target};
    ++built;
    return digest;
  }

  // The maps of the releases kept, by the SHA-256 of the file each describes (read from its header).
  const std::map<Sha256Digest, fs::path>& Earlier() {
    if (m_earlier) return *m_earlier;
    m_earlier.emplace();
    std::error_code code;
    std::error_code type;
    for (fs::recursive_directory_iterator it(m_run.out / "maps", code), end; !code && it != end; it.increment(code)) {
      const std::string name = it->path().filename().string();
      if (!it->is_regular_file(type) || name.size() <= std::strlen(kMapSuffix) ||
          name.substr(name.size() - std::strlen(kMapSuffix)) != kMapSuffix)
        continue;
      if (const std::optional<Sha256Digest> file = FileOfChunkMap(it->path().string())) m_earlier->emplace(*file, it->path());
    }
    return *m_earlier;
  }

  GameCatalog& m_catalog;
  const ExportRun& m_run;
  std::string m_error;
  std::map<Sha256Digest, std::pair<Sha256Digest, fs::path>> m_made;  // by the file's SHA-256: its map and where
  std::optional<std::map<Sha256Digest, fs::path>> m_earlier;
};

bool BeginRelease(const ExportOptions& options, ExportRun& run, std::string& error) {
  std::error_code code;
  run.out = fs::absolute(options.out);
  run.releases = run.out / "releases";
  fs::create_directories(run.releases, code);
  for (const char* folder : {"logs", "tmp"}) fs::create_directories(run.out / folder, code);
  if (code) {
    error = run.out.string() + ": " + code.message();
    return false;
  }
  if (fs::is_symlink(run.out / "current", code)) run.previous = fs::canonical(run.out / "current", code);
  run.release = NewRelease(run.releases);
  run.staging = run.releases / ("." + run.release);
  fs::remove_all(run.staging, code);
  return true;
}

// Every game's and platform's two listings, as the publisher writes them, under staging/listings.
bool StageListings(GameCatalog& catalog, const ExportOptions& options, ExportRun& run, ExportReport& report,
                   std::string& error) {
  PublishOptions publishing{options.signer, std::nullopt, run.release + kReleaseMark, run.release + kReleaseMark};
  if (options.signer) {
    const std::optional<Sha256Digest> tree = ListingPublisher(catalog).TreeDigest();
    const std::optional<std::uint64_t> release = tree ? options.signer->ReleaseFor(*tree, error) : std::nullopt;
    if (!release) {
      if (!tree) error = "the crypto library failed";
      return false;
    }
    report.signedRelease = *release;
    publishing.release = *release;
  }
  ExportMaps maps(catalog, run);
  publishing.maps = &maps;
  ListingPublisher publisher(catalog, publishing);
  for (const std::string& game : catalog.Games()) {
    for (const std::string& platform : catalog.Platforms(game)) {
      Listing listing;
      if (catalog.BuildListing(game, platform, listing) != LookupStatus::Ok) continue;
      for (const ListedDir& dir : listing.dirs) {
        const std::size_t exported = publishing.dirPrefix.size() + dir.name.size();
        if (exported > kMaxDirName) {
          error = game + "/" + platform + "/" + dir.name + ": directory name too long to carry the release (" +
                  std::to_string(exported) + " bytes with it; clients take " + std::to_string(kMaxDirName) + ")";
          return false;
        }
      }
      const fs::path folder = run.staging / "listings" / GamePart(game, platform);
      std::error_code code;
      fs::create_directories(folder, code);
      // A file per form that clients ask for with the listing capability, named for the form. The
      // forms that carry a pack name one pack, with one layout.
      std::optional<PackLayout> pack;
      for (const ListingForm* form : ListingForms()) {
        if (form->capability == 0) continue;
        std::string body;
        std::optional<PackLayout> layout;
        if (!publisher.Extended(game, platform, listing, *form, body, error, &layout)) return false;
        if (!maps.Error().empty()) {
          error = maps.Error();
          return false;
        }
        if (!WriteText(folder / std::string(form->name), body, error)) return false;
        if (layout) pack = std::move(layout);
      }
      if (!WriteText(folder / kEarlierListing, publisher.Classic(listing, platform).ForEarlierClients(), error))
        return false;
      ++report.listings;
      run.staged.push_back({game, platform, std::move(listing), std::move(pack)});
    }
  }
  report.maps = maps.built + maps.linked;
  report.mapsBuilt = maps.built;
  return true;
}

// Every listed file under staging/files, in the directory its listing names; a file the previous
// release holds unchanged is linked from there.
bool StageFiles(GameCatalog& catalog, ExportRun& run, ExportReport& report, std::string& error) {
  const RootView& root = *catalog.Root().Current();
  std::error_code code;
  for (const ExportRun::Staged& staged : run.staged) {
    const fs::path gamePart = GamePart(staged.game, staged.platform);
    for (const ListedDir& dir : staged.listing.dirs) {
      const fs::path dirPart = gamePart / EncodeQueryValue(run.release + kReleaseMark + dir.name);
      for (const ListedFile& file : dir.files) {
        const std::string source = root.Absolute(staged.game + "/" + staged.platform + "/" + dir.name + "/" + file.path);
        fs::path before;
        if (!run.previous.empty()) {
          const std::string previousRelease = run.previous.filename().string();
          before = run.previous / "files" / gamePart / EncodeQueryValue(previousRelease + kReleaseMark + dir.name) /
                   EncodeQueryValue(file.path);
          if (!fs::exists(before, code)) before.clear();
        }
        if (!PlaceFile(source, run.staging / "files" / dirPart / EncodeQueryValue(file.path), file.digest, before, error))
          return false;
        ++report.files;
      }
    }
  }
  fs::create_directories(run.staging / "files", code);
  return true;
}

// Each staged pack under staging/packs, made of the staged files it holds, which were checked
// against the listing; the previous release's pack of the same files is linked instead.
bool StagePacks(ExportRun& run, ExportReport& report, std::string& error) {
  std::error_code code;
  for (const ExportRun::Staged& staged : run.staged) {
    if (!staged.pack) continue;
    const PackLayout& pack = *staged.pack;
    const fs::path gamePart = GamePart(staged.game, staged.platform);
    const fs::path target = run.staging / "packs" / gamePart / pack.id;
    fs::create_directories(target.parent_path(), code);
    ++report.packs;
    if (!run.previous.empty()) {
      const fs::path before = run.previous / "packs" / gamePart /
                              (run.previous.filename().string() + kReleaseMark + pack.digest);
      if (fs::file_size(before, code) == pack.size && !code) {
        fs::create_hard_link(before, target, code);
        if (!code) continue;
      }
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::string block(256 * 1024, '\0');
    for (const PackMember& member : pack.members) {
      const fs::path file = run.staging / "files" / gamePart /
                            EncodeQueryValue(run.release + kReleaseMark + pack.dirs[member.dir]) /
                            EncodeQueryValue(member.path);
      std::ifstream in(file, std::ios::binary);
      std::uint64_t left = member.size;
      while (in && left > 0) {
        in.read(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), left)));
        out.write(block.data(), in.gcount());
        left -= static_cast<std::uint64_t>(in.gcount());
      }
      if (left > 0 || in.peek() != std::ifstream::traits_type::eof()) {
        error = file.string() + ": not the size its listing gives; export again";
        return false;
      }
    }
    out.flush();
    if (!out) {
      error = target.string() + ": cannot be written";
      return false;
    }
  }
  return true;
}

// Each map of the staged release linked into OUT/maps as well, where nginx answers map requests: a
// map stays there while any release kept holds it, so a player whose listing came from the release
// before the switch still finds the maps it names.
bool PublishMaps(const ExportRun& run, std::string& error) {
  std::error_code code;
  std::error_code each;
  const fs::path staged = run.staging / "maps";
  for (fs::recursive_directory_iterator it(staged, code), end; !code && it != end; it.increment(code)) {
    if (!it->is_regular_file(each)) continue;
    const fs::path target = run.out / "maps" / it->path().lexically_relative(staged);
    if (fs::equivalent(it->path(), target, each)) continue;
    // One there already that is no link of this release's (an OUT copied without its links) is
    // replaced, or pruning would take it as held by no release.
    const fs::path link = target.string() + ".new";
    fs::create_directories(target.parent_path(), each);
    fs::remove(link, each);
    fs::create_hard_link(it->path(), link, each);
    if (!each) fs::rename(link, target, each);
    if (each) {
      error = target.string() + ": " + each.message();
      return false;
    }
  }
  return true;
}

// Removes the maps of OUT/maps that no release holds any more (their link there is the last).
void PruneMaps(const fs::path& out) {
  std::error_code code;
  std::error_code each;
  std::vector<fs::path> unheld;
  for (fs::recursive_directory_iterator it(out / "maps", code), end; !code && it != end; it.increment(code)) {
    if (it->is_regular_file(each) && fs::hard_link_count(it->path(), each) == 1) unheld.push_back(it->path());
  }
  for (const fs::path& path : unheld) fs::remove(path, each);
}

// The staged release takes its name, and OUT/current is renamed over to it: every request sees one
// release or the other.
bool SwitchRelease(const ExportRun& run, std::string& error) {
  std::error_code code;
  fs::rename(run.staging, run.releases / run.release, code);
  if (code) {
    error = (run.releases / run.release).string() + ": " + code.message();
    return false;
  }
  const fs::path link = run.out / ".current.new";
  fs::remove(link, code);
  fs::create_directory_symlink(fs::path("releases") / run.release, link, code);
  if (!code) fs::rename(link, run.out / "current", code);
  if (code) {
    error = (run.out / "current").string() + ": " + code.message();
    return false;
  }
  return true;
}

// Writes `text` to `file` unless it holds it already: false when it did, so that the one before
// is told apart from the one now.
bool WriteChanged(const fs::path& file, const std::string& text, bool& changed, std::string& error) {
  if (std::ifstream in(file, std::ios::binary); in) {
    std::ostringstream before;
    before << in.rdbuf();
    if (before.str() == text) return true;
  }
  changed = true;
  return WriteText(file, text, error);
}

bool WriteNginxConfig(const ExportRun& run, const std::string& listen, NginxConfig& state, std::string& error) {
  const fs::path& out = run.out;
  const std::string site = NginxSiteConfig(out.string(), listen);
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
  std::error_code code;
  const bool existed = fs::exists(out / "site.conf", code) || fs::exists(out / "nginx.conf", code);
  bool changed = false;
  if (!WriteChanged(out / "site.conf", site, changed, error) || !WriteChanged(out / "nginx.conf", nginx, changed, error))
    return false;
  state = !existed ? NginxConfig::New : changed ? NginxConfig::Changed : NginxConfig::Same;
  return true;
}

}  // namespace

bool ExportReleases(GameCatalog& catalog, const ExportOptions& options, ExportReport& report, std::string& error) {
  ExportRun run;
  if (!BeginRelease(options, run, error)) return false;
  report.release = run.release;
  if (!StageListings(catalog, options, run, report, error) || !StageFiles(catalog, run, report, error) ||
      !StagePacks(run, report, error) || !PublishMaps(run, error) || !SwitchRelease(run, error) ||
      !WriteNginxConfig(run, options.listen, report.nginx, error))
    return false;
  report.pruned = Prune(run.releases, run.release, options.keep);
  PruneMaps(run.out);
  return true;
}
