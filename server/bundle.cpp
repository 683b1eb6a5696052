/*
 * Builds a player's download bundle of a game's client files for one platform: a Windows Setup
 * .exe through makensis, a Windows .zip, or a Linux .tar.gz. MakeBundle checks the platform, the
 * output's ending, the game and its platform folder, then finds and reads each required file in
 * the catalog's published tree. It refuses settings without an update key while a signed listing
 * exists. It writes the files into a temporary folder beside --out, runs the packager there and
 * renames the archive onto --out; the WorkFolder removes that folder on every return. Failures
 * come back as text in `error`, with false.
 */
#include "server/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "common/read_file_posix.h"
#include "common/text.h"
#include "data/settings.h"
#include "data/update_keys.h"
#include "protocol/client_files.h"
#include "protocol/platform.h"
#include "server/external_tool.h"
#include "server/limits_check.h"
#include "server/nsis_script.h"

namespace fs = std::filesystem;

namespace {

// The tools' last lines say what went wrong; the rest is progress.
std::string ToolTail(const std::string& output) {
  // Keeps the last 2000 bytes with "..." in front: a 5000-byte output shows its final 2000 bytes.
  // Trailing CR and LF are dropped so the message does not end in blank lines.
  constexpr std::size_t kShown = 2000;
  std::string tail = output.size() > kShown ? "..." + output.substr(output.size() - kShown) : output;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  return tail;
}

bool EndsWith(const std::string& text, std::string_view ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Owner of the working folder beside --out: removed with everything in it, however the bundle ends.
class WorkFolder {
 public:
  // mkdtemp fills the X's in place and makes the folder. It sits beside --out so the final rename
  // stays on one file system, where rename can work.
  bool Make(const fs::path& beside, std::string& error) {
    std::string pattern = (beside / ".bundle-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "cannot make a working folder in " + beside.string() + ": " + std::strerror(errno);
      return false;
    }
    m_path = pattern;
    return true;
  }
  ~WorkFolder() {
    // Errors are ignored; an empty path, as after a failed Make, removes nothing.
    std::error_code ignored;
    if (!m_path.empty()) fs::remove_all(m_path, ignored);
  }
  const fs::path& Path() const { return m_path; }

 private:
  fs::path m_path;
};

// The published file `where` (relative to the root), read beneath the root.
bool ReadPublished(const GameCatalog& catalog, const std::string& where, std::string& bytes, std::string& error) {
  UniqueFd fd;
  // O_NONBLOCK keeps the open from waiting on a FIFO.
  if (catalog.Root().OpenBeneath(where, O_NONBLOCK | O_NOCTTY, fd) != OpenOutcome::Opened) {
    error = "cannot open " + Printable(where);
    return false;
  }
  if (ReadToEnd(fd.Get(), bytes)) return true;
  error = "cannot read " + Printable(where) + ": " + std::strerror(errno);
  return false;
}

bool WriteNew(const fs::path& path, const std::string& bytes, mode_t mode, std::string& error) {
  // O_EXCL and O_NOFOLLOW make the open fail on any existing name, a symbolic link included, so
  // only a new file is written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  std::size_t written = 0;
  while (fd.Valid() && written < bytes.size()) {
    const ssize_t wrote = ::write(fd.Get(), bytes.data() + written, bytes.size() - written);
    // An interrupted write is retried; an error or a zero-byte write ends the loop, and the size
    // check below reports it.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    written += static_cast<std::size_t>(wrote);
  }
  // The mode is set again past the umask: the programs must stay runnable in the archive.
  if (!fd.Valid() || written != bytes.size() || ::fchmod(fd.Get(), mode) != 0 || !fd.Reset()) {
    error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Where each of `names` lies in the published tree: the directory that holds it at its top, as a
// path below the root. The catalog's walk decides what is published, so a hidden or left-out file
// is never bundled.
std::map<std::string, std::string> FindPublished(GameCatalog& catalog, const std::string& game,
                                                 const std::string& platform, const std::vector<std::string>& names,
                                                 std::string& error) {
  std::map<std::string, std::string> found;
  // Only paths under root/game/platform/ count. For root/G/Linux/bin/Start, inside is "bin/Start",
  // name "Start" and where "G/Linux/bin/Start".
  const std::string base = catalog.Root().Path() + "/" + game + "/" + platform + "/";
  for (const std::string& path : catalog.FilesToDigest(game, platform)) {
    if (path.rfind(base, 0) != 0) continue;
    const std::string inside = path.substr(base.size());  // dir/relative
    const std::size_t slash = inside.find('/');
    // A file lying directly in the platform folder has no directory and is skipped.
    if (slash == std::string::npos) continue;
    const std::string name = inside.substr(slash + 1);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    const std::string where = game + "/" + platform + "/" + inside;
    // One name in two directories is refused, returning an empty map with `error` set.
    if (const auto [at, added] = found.emplace(name, where); !added) {
      error = Printable(name) + " is published twice, in " + Printable(at->second) + " and " + Printable(where);
      return {};
    }
  }
  return found;
}

std::optional<BundleKind> KindFor(Platform platform, const std::string& out) {
  // Endings are matched case-sensitively, so "Setup.EXE" is refused.
  if (IsWindowsPlatform(platform)) {
    if (EndsWith(out, ".exe")) return BundleKind::Setup;
    if (EndsWith(out, ".zip")) return BundleKind::Zip;
    return std::nullopt;
  }
  if (EndsWith(out, ".tar.gz") || EndsWith(out, ".tgz")) return BundleKind::TarGz;
  return std::nullopt;
}

bool RunPackager(const std::vector<std::string>& argv, const std::string& folder, const char* package,
                 std::string& error) {
  const ToolRun run = RunTool(argv, folder);
  // A tool that did not start is reported as missing, with the Debian package that provides it.
  if (!run.started) {
    error = argv[0] + " is not installed (Debian package " + package + ")";
    return false;
  }
  if (run.exitCode != 0) {
    error = argv[0] + " failed (exit code " + std::to_string(run.exitCode) + "):\n" + ToolTail(run.output);
    return false;
  }
  return true;
}

// Packs work/files/folderName into `made` with the kind's packager.
bool Package(BundleKind kind, Platform platform, const std::string& game, const fs::path& work,
             const std::string& folderName, const fs::path& made, std::string& error) {
  // Packagers run inside work/files, so archive entries begin with ./folderName.
  const std::string files = (work / "files").string();
  // "./" keeps a name that starts with '-' from being read as an option.
  switch (kind) {
    case BundleKind::TarGz:
      // Sorted names and numeric owner and group 0 keep the builder's user out of the archive;
      // zip's -X likewise leaves out extra file attributes.
      return RunPackager({"tar", "--create", "--gzip", "--file", made.string(), "--sort=name", "--owner=0",
                          "--group=0", "--numeric-owner", "--", "./" + folderName},
                         files, "tar", error);
    case BundleKind::Zip:
      return RunPackager({"zip", "-q", "-r", "-X", made.string(), "./" + folderName}, files, "zip", error);
    case BundleKind::Setup:
      break;
  }
  // Setup falls out of the switch into the NSIS path.
  InstallerSpec spec;
  spec.game = game;
  spec.win64 = platform == Platform::Win64;
  // Only the file name: makensis runs with -NOCD in the working folder, where "bundle.exe" and
  // "files/payload" resolve.
  spec.outFile = made.filename().string();
  spec.sourceFolder = "files/" + folderName;
  spec.files = BundleFiles(std::string(PlatformValue(platform)));
  spec.program = "Start.exe";
  spec.workingFiles = clientfiles::ReservedNames(platform);
  spec.digestRecord = std::string(clientfiles::kDigestRecordFile);
  std::string scriptError;
  const std::optional<std::string> script = WriteNsisScript(spec, scriptError);
  if (!script) {
    error = "--game: " + scriptError;
    return false;
  }
  const fs::path scriptPath = work / "Setup.nsi";
  if (!WriteNew(scriptPath, *script, 0644, error)) return false;
  return RunPackager({"makensis", "-V2", "-INPUTCHARSET", "UTF8", "-NOCD", scriptPath.filename().string()},
                     work.string(), "nsis", error);
}

}  // namespace

std::vector<std::string> BundleFiles(const std::string& platform) {
  const std::optional<Platform> known = PlatformFromValue(platform);
  if (!known) return {};
  const std::string updater(clientfiles::UpdaterFile(*known));
  const std::string settings(clientfiles::kSettingsFile);
  // Three files for Windows, seven otherwise; an unknown platform gives none. This order is the
  // order of report.files.
  if (IsWindowsPlatform(*known)) return {"Start.exe", updater, settings};
  return {"Start", updater, settings, "libkestrune-gtk.so", "Updater.png", "Start.desktop", "Start.png"};
}

bool MakeBundle(GameCatalog& catalog, const BundleRequest& request, BundleReport& report, std::string& error) {
  // Reset first so a failure leaves no values from an earlier call.
  report = BundleReport{};
  const std::optional<Platform> platform = PlatformFromValue(request.platform);
  if (!platform) {
    error = "--platform: \"" + Printable(request.platform) + "\" is none of WinXP, Win64, Linux";
    return false;
  }
  const std::optional<BundleKind> kind = KindFor(*platform, request.out);
  if (!kind) {
    error = "--out: " + std::string(IsWindowsPlatform(*platform) ? "a Windows bundle is a Setup .exe or a .zip"
                                                                   : "a Linux bundle is a .tar.gz or .tgz");
    return false;
  }
  report.kind = *kind;
  const std::vector<std::string> games = catalog.Games();
  if (std::find(games.begin(), games.end(), request.game) == games.end()) {
    error = "--game: no game \"" + Printable(request.game) + "\" in " + catalog.Root().Path();
    return false;
  }
  const std::vector<std::string> platforms = catalog.Platforms(request.game);
  if (std::find(platforms.begin(), platforms.end(), request.platform) == platforms.end()) {
    error = "--platform: " + Printable(request.game) + " has no " + request.platform + " folder";
    return false;
  }

  const std::vector<std::string> names = BundleFiles(request.platform);
  const std::map<std::string, std::string> found = FindPublished(catalog, request.game, request.platform, names, error);
  // The error text, not the map, tells a duplicate from files simply not found.
  if (!error.empty()) return false;
  std::string missing;
  for (const std::string& name : names)
    if (!found.count(name)) missing += (missing.empty() ? "" : ", ") + name;
  if (!missing.empty()) {
    error = Printable(request.game) + "/" + request.platform + " does not publish " + missing +
            " at the top of a directory; the bundle takes every file from the tree, so players' copies stay current";
    return false;
  }

  std::map<std::string, std::string> contents;
  // contents[name] makes the entry that ReadPublished fills.
  for (const std::string& name : names)
    if (!ReadPublished(catalog, found.at(name), contents[name], error)) return false;

  // Signed listings make the first download the root of trust: it must carry the key.
  Settings settings;
  settings.Parse(contents.at(std::string(clientfiles::kSettingsFile)));
  // Nothing when some update_key= line is not a valid key; an empty list when there is none.
  const std::optional<std::vector<Ed25519PublicKey>> keys = ReadUpdateKeys(settings);
  if (!keys) {
    error = Printable(found.at(std::string(clientfiles::kSettingsFile))) +
            ": an update_key= line is not base64 of a 32-byte key";
    return false;
  }
  report.keyed = !keys->empty();
  const std::string signedListing = request.game + "/" + request.platform + ".listing";
  struct stat signedInfo {};
  // The signed listing is game/platform.listing under the root; a stat failure of any kind counts
  // as no signed listing.
  if (!report.keyed && ::stat(catalog.Root().Absolute(signedListing).c_str(), &signedInfo) == 0) {
    error = Printable(signedListing) + " is signed, but " + Printable(found.at(std::string(clientfiles::kSettingsFile))) +
            " has no update_key= line: players would never check the signatures. Publish the line keygen printed";
    return false;
  }

  std::error_code failure;
  // Made absolute so parent_path names a real folder: a bare "out.zip" would otherwise have an
  // empty parent.
  const fs::path out = fs::absolute(request.out, failure);
  if (failure) {
    error = "--out: " + failure.message();
    return false;
  }
  if (fs::is_directory(out, failure)) {
    error = "--out: " + out.string() + " is a folder";
    return false;
  }
  WorkFolder work;
  if (!work.Make(out.parent_path(), error)) return false;
  // The folder the player unpacks: named for the game. makensis reads its source and output paths
  // without escapes, so the installer's are fixed names relative to the working folder instead.
  const std::string folderName = *kind == BundleKind::Setup       ? std::string("payload")
                                 : IsWindowsPlatform(*platform) ? WindowsFolderName(request.game)
                                                                : request.game;
  const fs::path folder = work.Path() / "files" / folderName;
  fs::create_directories(folder, failure);
  if (failure) {
    error = "cannot make " + folder.string() + ": " + failure.message();
    return false;
  }
  // Both start program names are listed, so one list serves every platform; these get 0755,
  // everything else 0644.
  const std::string programs[] = {"Start", "Start.exe", std::string(clientfiles::UpdaterFile(*platform))};
  for (const std::string& name : names) {
    const bool program = std::find(std::begin(programs), std::end(programs), name) != std::end(programs);
    if (!WriteNew(folder / name, contents.at(name), program ? 0755 : 0644, error)) return false;
    report.files.push_back(name);
  }

  // Named from the output's last extension: "Game.tar.gz" yields "bundle.gz", "Setup.exe" yields
  // "bundle.exe".
  const fs::path made = work.Path() / ("bundle" + out.extension().string());
  if (!Package(*kind, *platform, request.game, work.Path(), folderName, made, error)) return false;
  struct stat madeInfo {};
  // A missing or empty archive fails even after the packager exits with 0.
  if (::stat(made.c_str(), &madeInfo) != 0 || madeInfo.st_size == 0) {
    error = "the packager ended well but wrote nothing to " + made.string();
    return false;
  }
  report.bytes = static_cast<std::uint64_t>(madeInfo.st_size);
  // Then rename moves the archive onto --out, replacing any file there, and the WorkFolder removes
  // the rest.
  if (::chmod(made.c_str(), 0644) != 0 || ::rename(made.c_str(), out.c_str()) != 0) {
    error = "cannot write " + out.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
