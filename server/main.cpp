// update-server: publishes games to the updater.
//   update-server --root DIR --listen ADDR:PORT   serve until SIGINT or SIGTERM
//   update-server check --root DIR                hold every game against the client's limits
//   update-server keygen | sign ...               the publisher's signing key (server/signing.h)
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "server/game_catalog.h"
#include "server/http_server.h"
#include "server/limits_check.h"
#include "server/listen_address.h"
#include "server/root_folder.h"
#include "server/signing.h"

namespace {

constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;

void PrintUsage(std::ostream& out) {
  out << "usage: update-server --root DIR --listen ADDR:PORT\n"
         "       update-server check --root DIR\n"
      << kSigningUsage
      << "Serves DIR/<game>/<platform>/<dir>/<files> at /web/update.php; port 0 picks a free port.\n";
}

struct Options {
  bool check = false;
  bool help = false;
  std::string root;
  std::string listen;
};

bool ParseArguments(const std::vector<std::string>& arguments, Options& options, std::string& error) {
  std::size_t i = 0;
  if (!arguments.empty() && arguments[0] == "check") {
    options.check = true;
    i = 1;
  }
  for (; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--help" || word == "-h") {
      options.help = true;
      return true;
    }
    std::string* target = nullptr;
    std::string name = word;
    std::string value;
    bool inlineValue = false;
    if (const std::size_t equals = word.find('='); word.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      inlineValue = true;
    }
    if (name == "--root") {
      target = &options.root;
    } else if (name == "--listen" && !options.check) {
      target = &options.listen;
    } else {
      error = "unknown argument \"" + word + "\"";
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= arguments.size()) {
        error = name + " needs a value";
        return false;
      }
      value = arguments[++i];
    }
    *target = value;
  }
  if (options.root.empty()) {
    error = "--root is required";
    return false;
  }
  if (!options.check && options.listen.empty()) {
    error = "--listen is required";
    return false;
  }
  return true;
}

int RunCheck(GameCatalog& catalog) {
  const CheckReport report = CheckCatalog(catalog);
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

int RunServer(RootFolder& root, GameCatalog& catalog, const std::string& listenText) {
  ListenAddress address;
  std::string error;
  if (!ParseListenAddress(listenText, address, error)) {
    std::cerr << "update-server: --listen: " << error << '\n';
    return kExitUsage;
  }

  // The signals are taken by sigwait below; blocked before any thread starts, so every thread
  // of libmicrohttpd inherits the mask. A closed peer must not kill the process either.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Watching starts before the first walk, so no change can fall between the two.
  TreeWatcher watcher;
  const bool watching = watcher.Start(root.Path(), error);
  if (!watching) std::cerr << "warning: listings are built on every request for now: " << error << '\n';

  // Hashes every file once, so the first players find the digests cached.
  const CheckReport report = CheckCatalog(catalog);
  for (const std::string& problem : report.problems) std::cerr << "warning: " << problem << '\n';
  for (const std::string& warning : report.warnings) std::cerr << "warning: " << warning << '\n';

  // Given even when it failed to start: it is tried again while the server runs.
  HttpServer server(catalog, &watcher);
  if (!server.Start(address, error)) {
    std::cerr << "update-server: " << listenText << ": " << error << '\n';
    return kExitProblems;
  }
  std::cout << "listening on " << address.Url(server.Port()) << std::endl;

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  server.Stop();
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
  RootFolder root;
  if (!root.Open(options.root, error)) {
    std::cerr << "update-server: --root: " << error << '\n';
    return kExitUsage;
  }
  GameCatalog catalog(root);
  return options.check ? RunCheck(catalog) : RunServer(root, catalog, options.listen);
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
