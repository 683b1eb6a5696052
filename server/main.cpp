// update-server: publishes games to the updater. Its commands (serving, check, export, keygen,
// sign, bundle) are the table kCommands below, read by server/command_line.h.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "server/bundle.h"
#include "server/command_line.h"
#include "server/digest_store.h"
#include "server/digest_warmer.h"
#include "server/extended_listings.h"
#include "server/game_catalog.h"
#include "server/http_server.h"
#include "server/limits_check.h"
#include "server/listen_address.h"
#include "server/map_store.h"
#include "server/request_log.h"
#include "server/root_folder.h"
#include "server/settings_check.h"
#include "server/signed_tree_check.h"
#include "server/signing.h"
#include "server/static_export.h"

#ifndef KESTRUNE_VERSION
#define KESTRUNE_VERSION "unknown"
#endif

namespace {

// How long replies under way may take to finish once SIGTERM or SIGINT arrives.
constexpr std::chrono::seconds kDrainGrace{5};

// Opens --root; false when it cannot be served, with the cause told.
bool OpenRoot(const CommandOptions& options, RootFolder& root) {
  std::string error;
  if (root.Open(options.root, error)) return true;
  std::cerr << "update-server: --root: " << error << '\n';
  return false;
}

int RunCheck(const CommandOptions& options) {
  RootFolder root;
  if (!OpenRoot(options, root)) return kExitUsage;
  GameCatalog catalog(root);
  CheckReport report = CheckCatalog(catalog);
  CheckPublishedSettings(catalog, report);
  CheckSignedListings(catalog, report);
  std::cout << (options.json ? CheckReportJson(report) : CheckReportLines(report));
  if (!report.problems.empty()) {
    std::cout.flush();
    std::cerr << "update-server: " << report.problems.size() << " problem(s) in " << report.games
              << " game(s)\n";
    return kExitProblems;
  }
  return 0;
}

void ReportTree(GameCatalog& catalog) {
  const CheckReport report = CheckCatalog(catalog);
  for (const std::string& problem : report.problems) std::cerr << "warning: " << problem << '\n';
  for (const std::string& warning : report.warnings) std::cerr << "warning: " << warning << '\n';
}

int RunExport(const CommandOptions& options) {
  RootFolder root;
  if (!OpenRoot(options, root)) return kExitUsage;
  GameCatalog catalog(root);
  ExportOptions exportOptions;
  exportOptions.out = options.out;
  if (!options.listen.empty()) {
    ListenAddress address;
    std::string error;
    if (!ParseListenAddress(options.listen, address, error)) {
      std::cerr << "update-server: --listen: " << error << '\n';
      return kExitUsage;
    }
    exportOptions.listen = options.listen;
  }
  exportOptions.keep = std::chrono::hours(options.keepHours);
  std::unique_ptr<ListingSigner> signer;
  if (!options.signingKey.empty()) {
    std::string error;
    std::string warning;
    signer = ListingSigner::Load(options.signingKey, catalog.Root(), options.expiresDays, error, warning);
    if (!signer) {
      std::cerr << "update-server: --signing-key: " << error << '\n';
      return kExitUsage;
    }
    if (!warning.empty()) std::cerr << "warning: " << warning << '\n';
    exportOptions.signer = signer.get();
  }
  // What players would not get is said first; the export goes on with what they can have.
  const CheckReport check = CheckCatalog(catalog);
  for (const std::string& problem : check.problems) std::cerr << "warning: " << problem << '\n';
  ExportReport report;
  std::string error;
  if (!ExportReleases(catalog, exportOptions, report, error)) {
    std::cerr << "update-server: export: " << error << '\n';
    return kExitProblems;
  }
  std::cout << "release " << report.release << ": " << report.listings << " listing(s), " << report.files
            << " file(s), " << report.packs << " pack(s); " << report.pruned << " old release(s) removed\n";
  if (signer) std::cout << "signed as release " << report.signedRelease << "\n";
  // nginx is named only when it has something to do.
  const std::string nginx = "nginx -p " + options.out + " -c " + options.out + "/nginx.conf";
  switch (report.nginx) {
    case NginxConfig::New:
      std::cout << "serve it with: " << nginx << "\n";
      break;
    case NginxConfig::Changed:
      std::cout << "the nginx configuration changed: reload nginx (" << nginx << " -s reload, or nginx -s reload "
                << "where " << options.out << "/site.conf is included); until then it serves this release as the "
                << "configuration before had it\n";
      break;
    case NginxConfig::Same:
      break;
  }
  return 0;
}

int RunBundle(const CommandOptions& options) {
  RootFolder root;
  if (!OpenRoot(options, root)) return kExitUsage;
  GameCatalog catalog(root);
  BundleReport report;
  std::string error;
  if (!MakeBundle(catalog, {options.game, options.platform, options.out}, report, error)) {
    std::cerr << "update-server: bundle: " << error << '\n';
    return kExitProblems;
  }
  std::cout << "wrote " << options.out << " (" << report.bytes << " bytes):";
  for (const std::string& file : report.files) std::cout << ' ' << file;
  std::cout << (report.keyed ? "; Settings.dat carries the update key" : "") << '\n';
  if (report.keyed) std::cout << "host it over HTTPS only: it is what players trust the key from\n";
  return 0;
}

void SaveDigests(GameCatalog& catalog, const std::string& file) {
  std::string error;
  if (file.empty()) return;
  if (!MakeStoreFolder(file, error) || !catalog.Cache().Save(file, error))
    std::cerr << "warning: digests are not kept for the next start: " << error << " (see --digests)" << std::endl;
}

// The digests of the last run, so a restart reads only what changed meanwhile; those an earlier
// version kept beside the root are read once, until the store has its own.
void LoadDigests(GameCatalog& catalog, const DigestStore& store) {
  if (store.file.empty()) {
    std::cerr << "warning: digests are not kept for the next start: no state folder (set HOME, or see --digests)"
              << std::endl;
    return;
  }
  struct stat info {};
  if (::stat(store.file.c_str(), &info) != 0 && !store.earlier.empty()) {
    catalog.Cache().Load(store.earlier);
    return;
  }
  catalog.Cache().Load(store.file);
}

int RunServer(const CommandOptions& options) {
  RootFolder root;
  if (!OpenRoot(options, root)) return kExitUsage;
  GameCatalog catalog(root);
  ListenAddress address;
  std::string error;
  if (!ParseListenAddress(options.listen, address, error)) {
    std::cerr << "update-server: --listen: " << error << '\n';
    return kExitUsage;
  }
  // The signals are taken by sigwait below; blocked before any thread starts (the log's
  // included), so every thread inherits the mask. A closed peer must not kill the process either.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The key is read before anything is served, and a key inside the root is refused: it would be
  // published with the games.
  std::unique_ptr<ListingSigner> signer;
  if (!options.signingKey.empty()) {
    std::string warning;
    signer = ListingSigner::Load(options.signingKey, root, options.expiresDays, error, warning);
    if (!signer) {
      std::cerr << "update-server: --signing-key: " << error << '\n';
      return kExitUsage;
    }
    if (!warning.empty()) std::cerr << "warning: " << warning << '\n';
  }

  RequestLog log;
  if (!options.quiet && !log.Open(options.log, error)) {
    std::cerr << "update-server: --log: cannot open " << error << '\n';
    return kExitUsage;
  }

  // Watching starts before the first walk, so no change can fall between the two.
  TreeWatcher watcher;
  const bool watching = watcher.Start(root.Path(), error);
  if (!watching) std::cerr << "warning: listings are built on every request for now: " << error << '\n';

  const DigestStore store = ChooseDigestStore(options.digests, options.root);
  const std::string& digestFile = store.file;
  LoadDigests(catalog, store);

  // Given even when it failed to start: it is tried again while the server runs.
  HttpServer server(catalog, &watcher, options.guard, options.quiet ? nullptr : &log);
  server.SetSigner(signer.get());
  // Chunk maps of the large files, beside the digests; listings name each once it is made.
  std::unique_ptr<MapStore> maps;
  if (!digestFile.empty()) {
    maps = std::make_unique<MapStore>(catalog, MapFolderBeside(digestFile), [&server] { server.Listings().Forget(); });
    server.SetMaps(maps.get());
  }
  if (!server.Start(address, error)) {
    std::cerr << "update-server: cannot listen on " << options.listen << ": " << error << '\n';
    return kExitProblems;
  }
  std::cout << "listening on " << address.Url(server.Port()) << std::endl;
  if (maps) maps->Start();

  // Then every file is digested in the background, and what players cannot have is reported.
  DigestWarmer warmer(catalog);
  warmer.Start([&catalog, digestFile] {
    SaveDigests(catalog, digestFile);
    ReportTree(catalog);
  });

  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    if (received != SIGHUP) break;
    // Log rotation and a publisher's "look again".
    if (!options.quiet && !log.Reopen(error)) std::cerr << "warning: keeping the old log: " << error << std::endl;
    root.Refresh();
    server.Listings().Forget();
    catalog.Cache().Prune();
    ReportTree(catalog);
    SaveDigests(catalog, digestFile);
  }
  server.Drain(kDrainGrace);
  SaveDigests(catalog, digestFile);
  return 0;
}

// Every command of update-server, with its options in the order the usage text shows them.
constexpr CommandOption kServeOptions[] = {
    {&cli::kRoot, true},           {&cli::kListen, true},         {&cli::kLog},
    {&cli::kQuiet},                {&cli::kTrustedProxy, false, true}, {&cli::kProxyRate},
    {&cli::kMaxPerAddress},        {&cli::kRequestTimeout},       {&cli::kStallTimeout},
    {&cli::kDigests},              {&cli::kSigningKey},           {&cli::kExpiresDays},
};
constexpr CommandOption kCheckOptions[] = {{&cli::kRoot, true}, {&cli::kJson}};
constexpr CommandOption kExportOptions[] = {
    {&cli::kRoot, true}, {&cli::kReleaseFolder, true}, {&cli::kNginxListen},
    {&cli::kKeep},       {&cli::kSigningKey},          {&cli::kExpiresDays},
};
constexpr CommandOption kKeygenOptions[] = {{&cli::kKeyFile, true}};
constexpr CommandOption kSignOptions[] = {
    {&cli::kRoot, true}, {&cli::kSigningKey, true}, {&cli::kExpiresDays}, {&cli::kSignedFolder}};

constexpr CommandOption kBundleOptions[] = {
    {&cli::kRoot, true}, {&cli::kGame, true}, {&cli::kPlatform, true}, {&cli::kBundleFile, true}};

constexpr CommandSpec kCommands[] = {
    {"", kServeOptions,
     "serves the games under DIR at /web/update.php until SIGINT or SIGTERM, which let replies under way finish "
     "for a few seconds; SIGHUP reopens the log and looks at the tree afresh.",
     &RunServer},
    {"check", kCheckOptions, "holds every game against the client's limits, and a signed tree against its keys.",
     &RunCheck},
    {"export", kExportOptions,
     "writes a release for nginx (or any static server) to OUT, OUT/site.conf (a server block to include) and "
     "OUT/nginx.conf (runs as it is: nginx -p OUT -c OUT/nginx.conf), and switches OUT/current to the new release; "
     "releases replaced more than --keep hours ago are removed.",
     &RunExport},
    {"keygen", kKeygenOptions,
     "writes a new signing key and prints the update_key= line for the players' Settings.dat.", &RunKeygen},
    {"sign", kSignOptions,
     "writes the signed, extended listing of every game and platform to OUT/<game>/<platform>.listing.", &RunSign},
    {"bundle", kBundleOptions,
     "writes what a player downloads once to FILE: for Windows a Setup.exe (NSIS) or a .zip of Start.exe, "
     "Updater.exe and Settings.dat; for Linux a .tar.gz that also holds the GTK module, the icons and "
     "Start.desktop. Every file comes from the published tree.",
     &RunBundle},
};

int Main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  CommandLine line;
  std::string error;
  if (!ReadCommandLine(kCommands, arguments, line, error)) {
    const std::string command = line.command && *line.command->word != '\0' ? std::string(line.command->word) + ": " : "";
    std::cerr << "update-server: " << command << error << '\n' << UsageText("update-server", kCommands);
    return kExitUsage;
  }
  if (line.help) {
    std::cout << UsageText("update-server", kCommands);
    return 0;
  }
  if (line.version) {
    std::cout << "update-server " << KESTRUNE_VERSION << '\n';
    return 0;
  }
  return line.command->run(line.options);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "update-server: " << failure.what() << '\n';
  } catch (...) {
    std::cerr << "update-server: unexpected failure\n";
  }
  return kExitProblems;
}
