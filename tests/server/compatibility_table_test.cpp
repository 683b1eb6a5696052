// Every kind of client against every kind of server that players meet while a release rolls out:
//   clients: one that asks as the original protocol has it (no capability, 10240 bytes of the
//            classic listing), the previous release's (listing=2) and the current one;
//   servers: the current update-server, the previous release's, and nginx serving the current
//            export, first under the configuration the previous release's export wrote (nginx not
//            yet reloaded), then under the export's own.
// Every pair installs the right files. A client that asks for the open form fetches the small
// files through the pack where the server has one, and one by one where it has none. The previous
// release is built from the history, once per build tree.
#include <curl/curl.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/extended_listing.h"
#include "protocol/listing_parser.h"
#include "protocol/packed_listing.h"
#include "tests/server/server_process.h"
#include "tests/support/digest_fixtures.h"
#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace servertest;
using namespace testsupport;

namespace {

// The last release before the open form had a pack.
constexpr const char* kPreviousRelease = "f6eefdc88b0fd1aa2b714322be9912cda99b0383";

struct PreviousRelease {
  fs::path server;
  fs::path probe;
  std::string missing;  // why it could not be had
};

// update-server and EngineProbe of the previous release, built from `git archive` of its commit
// beside this build's tests (kept there for the next run).
const PreviousRelease& Previous() {
  static const PreviousRelease previous = [] {
    PreviousRelease built;
    const fs::path folder = TestProgramFolder().parent_path() / ("previous-release-" + std::string(kPreviousRelease, 12));
    built.server = folder / "update-server";
    built.probe = folder / "EngineProbe";
    if (fs::exists(built.server) && fs::exists(built.probe)) return built;
    const std::string source = SourceFolder().string();
    if (RunCommand("git", {"-C", source, "cat-file", "-e", std::string(kPreviousRelease) + "^{commit}"}).exitCode != 0) {
      built.missing = "the previous release is not in the history of " + source;
      return built;
    }
    const fs::path work = folder.string() + ".partial";
    std::error_code code;
    fs::remove_all(work, code);
    fs::create_directories(work / "src");
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"git", {"-C", source, "archive", "--format=tar", "-o", (work / "src.tar").string(), kPreviousRelease}},
        {"tar", {"-xf", (work / "src.tar").string(), "-C", (work / "src").string()}},
        {"cmake", {"-S", (work / "src").string(), "-B", (work / "build").string(), "-G", "Ninja",
                   "-DCMAKE_BUILD_TYPE=Release"}},
        {"cmake", {"--build", (work / "build").string(), "-j2", "--target", "update-server", "EngineProbe"}},
    };
    for (const auto& [program, arguments] : steps) {
      const CommandResult step = RunCommand(program, arguments);
      if (step.exitCode != 0) {
        built.missing = program + " failed while building the previous release:\n" + step.output.substr(
                            step.output.size() > 4000 ? step.output.size() - 4000 : 0) + step.errors;
        return built;
      }
    }
    fs::create_directories(folder);
    fs::copy_file(work / "build/bin/update-server", built.server, fs::copy_options::overwrite_existing);
    fs::copy_file(work / "build/tests/EngineProbe", built.probe, fs::copy_options::overwrite_existing);
    fs::remove_all(work, code);
    return built;
  }();
  return previous;
}

const std::string kGame = "Compat";
const std::string kSettings = "game=" + kGame + "\ngame_exe=Game\n";

// A file of the published game.
struct Published {
  std::string dir;
  std::string path;
  std::string bytes;
};

// The game: the Updater and its settings, a game program, small files of many sizes in nested
// folders (an empty one among them), and one too large for the pack.
std::vector<Published> GameFiles() {
  std::vector<Published> files = {{"base", "Updater", Pattern(70000, 1)},
                                  {"base", "Settings.dat", kSettings},
                                  {"base", "Game", "#!/bin/sh\nexit 0\n"},
                                  {"data", "empty.bin", ""},
                                  {"data", "large.pak", Pattern(1536 * 1024, 2)}};
  for (int i = 0; i < 30; ++i) {
    const std::string name = (i % 3 == 0 ? "sub/" : "") + std::string("f") + std::to_string(i) + ".dat";
    files.push_back({"data", name, Pattern(static_cast<std::size_t>(i) * 1357 + 1, 10 + i)});
  }
  return files;
}

// What one client's run asked of a server, from the server's request log.
struct Requests {
  std::string listingForm;  // the listing parameter's value; empty without one
  int packs = 0;            // pack requests
  int files = 0;            // file requests
  int largeFiles = 0;       // file requests for the file too large for the pack
};

Requests RequestsIn(const std::string& log) {
  Requests requests;
  std::istringstream lines(log);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, match, std::regex("\"(GET|POST|HEAD) /web/update\\.php\\?([^ ]*) HTTP"))) continue;
    const std::string query = "&" + match[2].str();
    if (query.find("&get=pack") != std::string::npos) {
      ++requests.packs;
    } else if (query.find("&get=1") != std::string::npos) {
      ++requests.files;
      if (query.find("filename=large.pak") != std::string::npos) ++requests.largeFiles;
    } else if (std::regex_search(query, match, std::regex("&listing=([^&]*)"))) {
      requests.listingForm = match[1];
    }
  }
  return requests;
}

// The client exactly as the original protocol has it; none of ours asks this way any more.
class OriginalClient {
 public:
  explicit OriginalClient(std::string address) : m_address(std::move(address)) {}

  // Reads the listing and fetches every file whose digest differs into `folder`, through
  // temp.dat; false with the cause.
  bool Install(const fs::path& folder, std::string& why) {
    const std::string query = "game=" + kGame + "&platform=Linux";
    std::string body;
    if (!Get(query, query, "text/*", kListingCapacity, body)) {
      why = "the listing request failed";
      return false;
    }
    Files files;
    ListingParser parser(files);  // the classic form, within the original limits
    if (!parser.Feed(body) || !parser.Finish()) {
      why = "the listing was refused:\n" + body;
      return false;
    }
    for (const auto& [dir, name, md5] : files.listed) {
      if (fs::exists(folder / name) && Md5Of(ReadFile(folder / name)) == md5) continue;
      std::string bytes;
      // Names go as they are: the original client encodes nothing.
      if (!Get("get=1&" + query + "&dir=" + dir + "&filename=" + name, "", "*/*", 0, bytes) || Md5Of(bytes) != md5) {
        why = "no good copy of " + dir + "/" + name;
        return false;
      }
      WriteFile(folder / "temp.dat", bytes);
      fs::rename(folder / "temp.dat", folder / name);
    }
    return true;
  }

 private:
  struct Files : ListingSink {
    bool OnDirectory(std::string_view name, std::int32_t) override {
      dir = name;
      return true;
    }
    bool OnFile(std::string_view name, std::string_view digest) override {
      listed.push_back({dir, std::string(name), std::string(digest)});
      return true;
    }
    std::string dir;
    std::vector<std::tuple<std::string, std::string, std::string>> listed;
  };

  struct Body {
    std::string* bytes;
    std::size_t cap;  // 0: none
  };
  static size_t Take(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<Body*>(user);
    std::size_t take = size * count;
    if (body.cap > 0) take = std::min(take, body.cap - std::min(body.cap, body.bytes->size()));
    body.bytes->append(data, take);
    return size * count;
  }

  bool Get(const std::string& query, const std::string& form, const char* accept, std::size_t cap, std::string& bytes) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return false;
    CURL* handle = curl.get();
    const std::string url = "http://" + m_address + "/web/update.php?" + query;
    Body body{&bytes, cap};
    curl_slist* headers = curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "KestruneClientApplication");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Take);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    if (!form.empty()) {
      // The listing request carries its query as a form body too, and stays a GET.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form.c_str());
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "GET");
      headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    return code == CURLE_OK;
  }

  std::string m_address;
};

enum class Client { Original, Previous, Current };
enum class Server { Current, Previous, NginxBefore, NginxNow };

const char* NameOf(Client client) {
  switch (client) {
    case Client::Original: return "the original protocol's client";
    case Client::Previous: return "the previous release's client (listing=2)";
    case Client::Current: return "the current client";
  }
  return "";
}
const char* NameOf(Server server) {
  switch (server) {
    case Server::Current: return "the current update-server";
    case Server::Previous: return "the previous release's update-server";
    case Server::NginxBefore: return "nginx with the previous release's configuration";
    case Server::NginxNow: return "nginx with the export's own configuration";
  }
  return "";
}

class CompatibilityTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveNginx()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    if (!Previous().missing.empty()) {
      if (Previous().missing.rfind("the previous release is not in the history", 0) == 0) GTEST_SKIP() << Previous().missing;
      FAIL() << Previous().missing;
    }
    root = temp / "srv";
    out = temp / "www";
    for (const Published& file : GameFiles()) {
      fs::create_directories((root / kGame / "Linux" / file.dir / file.path).parent_path());
      WriteFile(root / kGame / "Linux" / file.dir / file.path, file.bytes);
    }
    // nginx's workers run as nobody when the tests run as root.
    fs::permissions(temp.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }

  // One client's run in a new player's folder against `address`: its outcome, and the files it
  // left wrong or missing.
  void Install(Client client, const std::string& address) {
    const fs::path player = temp / "player";
    fs::remove_all(player);
    fs::create_directories(player / "sub");  // the original client creates no folder
    WriteFile(player / "Settings.dat", kSettings);
    WriteFile(player / "Updater", GameFiles()[0].bytes);  // current: no self-update in this run
    if (client == Client::Original) {
      std::string why;
      EXPECT_TRUE(OriginalClient(address).Install(player, why)) << why;
    } else {
      const fs::path probe = client == Client::Previous ? Previous().probe : TestProgramFolder() / "EngineProbe";
      const ProgramRun run = RunProgramToEnd({probe.string(), "run"}, player, {{"KESTRUNE_UPDATE_SERVER", address}});
      EXPECT_EQ(run.exitCode, 1) << run.output;
    }
    for (const Published& file : GameFiles()) {
      const fs::path installed = player / file.path;
      EXPECT_TRUE(fs::exists(installed) && ReadFile(installed) == file.bytes) << file.path << " is not the published file";
    }
  }

  // What the pair asked of the server, and what it should have: a client that asked for the open
  // form fetched the small files through the pack where the server has one.
  static void CheckRequests(Client client, Server server, const Requests& requests) {
    RecordProperty(std::string(NameOf(client)) + " / " + NameOf(server),
                   "listing=" + requests.listingForm + " packs=" + std::to_string(requests.packs) +
                       " files=" + std::to_string(requests.files));
    switch (client) {
      case Client::Original:
        EXPECT_EQ(requests.listingForm, "");
        break;
      case Client::Previous:
        EXPECT_EQ(requests.listingForm, "2");
        break;
      case Client::Current:
        // The extended form at least; the pack is checked for as soon as it asks for the open form.
        EXPECT_TRUE(!requests.listingForm.empty() && std::stoul(requests.listingForm) >= kExtendedForm.capability)
            << requests.listingForm;
        break;
    }
    const bool asksForPack = !requests.listingForm.empty() && std::stoul(requests.listingForm) >= kPackedForm.capability;
    const bool servesPack = server == Server::Current || server == Server::NginxNow;
    if (asksForPack && servesPack) {
      EXPECT_GE(requests.packs, 1);
      EXPECT_EQ(requests.files, requests.largeFiles) << "small files fetched one by one";
    } else {
      EXPECT_EQ(requests.packs, 0);
    }
  }

  // Exports with `program` to OUT, for nginx on `port`; standard output.
  std::string Export(const fs::path& program) {
    const CommandResult result = RunCommand(
        program.string(), {"export", "--root", root.string(), "--out", out.string(), "--listen",
                           "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    RunCommand("chmod", {"-R", "a+rX", out.string()});
    return result.output;
  }
  std::string NginxAddress() const { return "127.0.0.1:" + std::to_string(port); }
  bool NginxAnswers(const NginxProcess& nginx) {
    for (int i = 0; i < 50; ++i) {
      if (Fetch("http://" + NginxAddress() + "/web/update.php?game=" + kGame + "&platform=Linux").ok) return true;
      if (!nginx.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string ListingOf(const std::string& address, const std::string& parameters) {
    return Fetch("http://" + address + "/web/update.php?game=" + kGame + "&platform=Linux" + parameters).body;
  }

  TempFolder temp;
  fs::path root;
  fs::path out;
  std::uint16_t port = 0;
};

TEST_F(CompatibilityTable, EveryClientInstallsTheRightFilesFromEveryServer) {
  const std::vector<Client> clients = {Client::Original, Client::Previous, Client::Current};
  const auto packLine = [](const std::string& listing) {
    return ParsePackLine(listing.substr(0, listing.find('\n'))).has_value();
  };

  // The two update-servers: what clients without the open form get is the same from both, and
  // the previous one answers the open form with the extended listing.
  for (const Server server : {Server::Current, Server::Previous}) {
    SCOPED_TRACE(NameOf(server));
    const fs::path program = server == Server::Current ? ServerProgram() : Previous().server;
    {
      ServerProcess current(root, "127.0.0.1:0", {"--quiet"});
      ServerProcess served(root, "127.0.0.1:0", {"--quiet"}, program);
      ASSERT_TRUE(served.Started()) << served.ErrorOutput();
      const std::string address = "127.0.0.1:" + std::to_string(served.Port());
      const std::string ours = "127.0.0.1:" + std::to_string(current.Port());
      for (const char* parameters : {"", "&listing=2"}) EXPECT_EQ(ListingOf(address, parameters), ListingOf(ours, parameters));
      EXPECT_EQ(packLine(ListingOf(address, "&listing=3")), server == Server::Current);
    }
    for (const Client client : clients) {
      SCOPED_TRACE(NameOf(client));
      const fs::path log = temp / "requests.log";
      fs::remove(log);
      ServerProcess served(root, "127.0.0.1:0", {"--log", log.string()}, program);
      ASSERT_TRUE(served.Started()) << served.ErrorOutput();
      Install(client, "127.0.0.1:" + std::to_string(served.Port()));
      served.Stop();  // the log is complete once the server has ended
      CheckRequests(client, server, RequestsIn(ReadFile(log)));
    }
  }

  // nginx started on the previous release's export, then the current export written over it: the
  // running nginx keeps the previous configuration until it is reloaded, and export says so.
  std::unique_ptr<NginxProcess> nginx;
  for (int attempt = 0; attempt < 5 && !nginx; ++attempt) {
    port = static_cast<std::uint16_t>(20000 + std::random_device()() % 40000);
    fs::remove_all(out);
    Export(Previous().server);
    nginx = std::make_unique<NginxProcess>(out, out / "nginx.conf");
    if (!NginxAnswers(*nginx)) nginx.reset();
  }
  ASSERT_TRUE(nginx) << ReadFile(out / "logs/error.log");
  const std::string upgraded = Export(ServerProgram());
  EXPECT_NE(upgraded.find("the nginx configuration changed: reload nginx"), std::string::npos) << upgraded;

  for (const Server server : {Server::NginxBefore, Server::NginxNow}) {
    SCOPED_TRACE(NameOf(server));
    if (server == Server::NginxNow) {
      nginx.reset();
      nginx = std::make_unique<NginxProcess>(out, out / "nginx.conf");
      ASSERT_TRUE(NginxAnswers(*nginx)) << ReadFile(out / "logs/error.log");
    }
    EXPECT_EQ(packLine(ListingOf(NginxAddress(), "&listing=3")), server == Server::NginxNow);
    for (const Client client : clients) {
      SCOPED_TRACE(NameOf(client));
      const fs::path log = out / "logs/access.log";
      const std::size_t before = fs::exists(log) ? fs::file_size(log) : 0;
      Install(client, NginxAddress());
      CheckRequests(client, server, RequestsIn(ReadFile(log).substr(before)));
    }
  }
}

}  // namespace
