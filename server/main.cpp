// update-server: publishes games to the updater.
//   update-server --root DIR --listen ADDR:PORT   serve until SIGINT or SIGTERM
//   update-server check --root DIR                hold every game against the client's limits
//   update-server keygen | sign ...               the publisher's signing key (server/signing.h)
//   update-server export --root DIR --out OUT     write a release for nginx (or any static server)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "server/command_line.h"
#include "server/digest_warmer.h"
#include "server/extended_listings.h"
#include "server/game_catalog.h"
#include "server/http_server.h"
#include "server/limits_check.h"
#include "server/listen_address.h"
#include "server/request_log.h"
#include "server/root_folder.h"
#include "server/signed_tree_check.h"
#include "server/signing.h"
#include "server/signing_key.h"
#include "server/static_export.h"
#include "protocol/extended_listing.h"

#ifndef KESTRUNE_VERSION
#define KESTRUNE_VERSION "unknown"
#endif

namespace {

constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;
// How long replies under way may take to finish once SIGTERM or SIGINT arrives.
constexpr std::chrono::seconds kDrainGrace{5};

void PrintUsage(std::ostream& out) {
  out << "usage: update-server --root DIR --listen ADDR:PORT [options]\n"
         "       update-server check --root DIR\n"
         "       update-server export --root DIR --out OUT [--listen ADDR:PORT] [--keep HOURS]\n"
         "                            [--signing-key FILE [--expires-days N]]\n"
         "       update-server --version\n"
      << kSigningUsage
      << "Serves DIR/<game>/<platform>/<dir>/<files> at /web/update.php.\n"
         "  --listen ADDR:PORT      IPv4 or name, [IPv6]:PORT, or :PORT for every address; port 0 picks one\n"
         "  --log FILE              request log (combined format) in FILE instead of standard output\n"
         "  --quiet                 no request log\n"
         "  --trusted-proxy ADDR    a proxy or CDN address exempt from the per-address limit (repeatable)\n"
         "  --max-per-address N     connections one client address may hold (default 64)\n"
         "  --request-timeout SECS  time a request may take to arrive whole (default 10)\n"
         "  --digests FILE          where digests are kept between runs (default: beside the root,\n"
         "                          ROOT.digests, or in $STATE_DIRECTORY under systemd)\n"
         "  --signing-key FILE      sign the extended listing (listing=2) with this key (from keygen);\n"
         "                          under systemd, the credential signing-key when it is given\n"
         "  --expires-days N        signatures expire N days after they are made (default 30)\n"
         "export writes OUT/site.conf (a server block to include) and OUT/nginx.conf (runs as it is:\n"
         "nginx -p OUT -c OUT/nginx.conf), and switches OUT/current to the new release; releases\n"
         "replaced more than --keep hours ago (default 24) are removed.\n"
         "Signals: SIGHUP reopens the log and looks at the tree afresh; SIGTERM and SIGINT let replies\n"
         "under way finish for a few seconds and exit.\n";
}

struct Options {
  bool check = false;
  bool exporting = false;
  std::string out;
  unsigned keepHours = 24;
  bool help = false;
  bool version = false;
  bool quiet = false;
  std::string root;
  std::string listen;
  std::string log;
  std::string digests;
  std::string signingKey;
  std::uint64_t expiresDays = kDefaultExpiryDays;
  GuardSettings guard;
};

bool ParseCount(const std::string& text, unsigned maximum, unsigned& value) {
  if (text.empty() || text.size() > 6) return false;
  unsigned parsed = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + static_cast<unsigned>(c - '0');
  }
  if (parsed == 0 || parsed > maximum) return false;
  value = parsed;
  return true;
}

bool ParseArguments(const std::vector<std::string>& arguments, Options& options, std::string& error) {
  std::size_t i = 0;
  if (!arguments.empty() && arguments[0] == "check") {
    options.check = true;
    i = 1;
  } else if (!arguments.empty() && arguments[0] == "export") {
    options.exporting = true;
    i = 1;
  }
  for (; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--help" || word == "-h") {
      options.help = true;
      return true;
    }
    if (word == "--version") {
      options.version = true;
      return true;
    }
    if (word == "--quiet" && !options.check) {
      options.quiet = true;
      continue;
    }
    OptionWord option = SplitOption(word);
    const std::string& name = option.name;
    const std::string& value = option.value;
    const bool signing = !options.check && (name == "--signing-key" || name == "--expires-days");
    const bool known = name == "--root" || signing || (options.exporting && (name == "--out" || name == "--keep" ||
                                                                  name == "--listen")) ||
                       (!options.check && !options.exporting && (name == "--listen" || name == "--log" ||
                                                               name == "--trusted-proxy" ||
                                                               name == "--max-per-address" ||
                                                               name == "--request-timeout" ||
                                                               name == "--digests"));
    if (!known) {
      error = "unknown argument \"" + word + "\"";
      return false;
    }
    if (!TakeOptionValue(arguments, i, option, error)) return false;
    if (name == "--root") {
      options.root = value;
    } else if (name == "--out") {
      options.out = value;
    } else if (name == "--keep") {
      if (value == "0") {
        options.keepHours = 0;
      } else if (!ParseCount(value, 24 * 365, options.keepHours)) {
        error = "--keep: expected hours, got \"" + value + "\"";
        return false;
      }
    } else if (name == "--listen") {
      options.listen = value;
    } else if (name == "--log") {
      options.log = value;
    } else if (name == "--digests") {
      options.digests = value;
    } else if (name == "--signing-key") {
      options.signingKey = value;
    } else if (name == "--expires-days") {
      const std::optional<std::uint64_t> days = ParseDecimalU64(value);
      if (!days || *days == 0 || *days > kMaxExpiryDays) {
        error = "--expires-days takes a whole number of days from 1 to " + std::to_string(kMaxExpiryDays);
        return false;
      }
      options.expiresDays = *days;
    } else if (name == "--trusted-proxy") {
      ListenAddress proxy;
      std::string reason;
      // An address as clients arrive from it: numeric, with a dummy port for the parser.
      const std::string bracketed = value.find(':') != std::string::npos ? "[" + value + "]:0" : value + ":0";
      if (!ParseListenAddress(bracketed, proxy, reason)) {
        error = "--trusted-proxy: " + reason;
        return false;
      }
      options.guard.trusted.insert(AddressText(reinterpret_cast<const sockaddr*>(&proxy.socket)));
    } else if (name == "--max-per-address") {
      if (!ParseCount(value, 100000, options.guard.perAddressLimit)) {
        error = "--max-per-address: expected a number from 1, got \"" + value + "\"";
        return false;
      }
    } else if (name == "--request-timeout") {
      unsigned seconds = 0;
      if (!ParseCount(value, 3600, seconds)) {
        error = "--request-timeout: expected seconds from 1, got \"" + value + "\"";
        return false;
      }
      options.guard.requestDeadline = std::chrono::seconds(seconds);
    }
  }
  if (options.root.empty()) {
    error = "--root is required";
    return false;
  }
  // A service is handed its key as a credential (LoadCredential=signing-key:FILE).
  if (options.signingKey.empty() && !options.check) options.signingKey = SigningKeyCredential();
  if (options.signingKey.empty() && options.expiresDays != kDefaultExpiryDays) {
    error = "--expires-days needs --signing-key";
    return false;
  }
  if (options.exporting) {
    if (options.out.empty()) {
      error = "--out is required";
      return false;
    }
    return true;
  }
  if (!options.check && options.listen.empty()) {
    error = "--listen is required";
    return false;
  }
  return true;
}

int RunCheck(GameCatalog& catalog) {
  CheckReport report = CheckCatalog(catalog);
  CheckSignedListings(catalog, report);
  for (const std::string& problem : report.problems) std::cout << problem << '\n';
  for (const std::string& warning : report.warnings) std::cout << "warning: " << warning << '\n';
  if (!report.problems.empty()) {
    std::cout.flush();
    std::cerr << "update-server: " << report.problems.size() << " problem(s) in " << report.games
              << " game(s)\n";
    return kExitProblems;
  }
  std::cout << "ok: " << report.games << " game(s), " << report.listings << " listing(s), " << report.files
            << " file(s) within the client's limits\n";
  return 0;
}

void ReportTree(GameCatalog& catalog) {
  const CheckReport report = CheckCatalog(catalog);
  for (const std::string& problem : report.problems) std::cerr << "warning: " << problem << '\n';
  for (const std::string& warning : report.warnings) std::cerr << "warning: " << warning << '\n';
}

int RunExport(GameCatalog& catalog, const Options& options) {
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
            << " file(s); " << report.pruned << " old release(s) removed\n";
  if (signer) std::cout << "signed as release " << report.signedRelease << "\n";
  std::cout
            << "serve it with: nginx -p " << options.out << " -c " << options.out << "/nginx.conf\n";
  return 0;
}

std::string DigestFile(const Options& options) {
  if (!options.digests.empty()) return options.digests;
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    std::string folder = state;
    // systemd may list several folders, separated by colons: the first is ours.
    folder = folder.substr(0, folder.find(':'));
    return folder + "/digests";
  }
  std::string root = options.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root == "/" ? std::string() : root + ".digests";
}

void SaveDigests(GameCatalog& catalog, const std::string& file) {
  std::string error;
  if (!file.empty() && !catalog.Cache().Save(file, error))
    std::cerr << "warning: digests are not kept for the next start: " << error << " (see --digests)" << std::endl;
}

int RunServer(RootFolder& root, GameCatalog& catalog, const Options& options) {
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

  // Digests of the last run, so a restart reads only what changed meanwhile.
  const std::string digestFile = DigestFile(options);
  if (!digestFile.empty()) catalog.Cache().Load(digestFile);

  // Given even when it failed to start: it is tried again while the server runs.
  HttpServer server(catalog, &watcher, options.guard, options.quiet ? nullptr : &log);
  server.SetSigner(signer.get());
  if (!server.Start(address, error)) {
    std::cerr << "update-server: cannot listen on " << options.listen << ": " << error << '\n';
    return kExitProblems;
  }
  std::cout << "listening on " << address.Url(server.Port()) << std::endl;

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

int Main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (IsSigningCommand(arguments)) return RunSigningCommand(arguments);
  Options options;
  std::string error;
  if (!ParseArguments(arguments, options, error)) {
    std::cerr << "update-server: " << error << '\n';
    PrintUsage(std::cerr);
    return kExitUsage;
  }
  if (options.help) {
    PrintUsage(std::cout);
    return 0;
  }
  if (options.version) {
    std::cout << "update-server " << KESTRUNE_VERSION << '\n';
    return 0;
  }
  RootFolder root;
  if (!root.Open(options.root, error)) {
    std::cerr << "update-server: --root: " << error << '\n';
    return kExitUsage;
  }
  GameCatalog catalog(root);
  if (options.exporting) return RunExport(catalog, options);
  return options.check ? RunCheck(catalog) : RunServer(root, catalog, options);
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
