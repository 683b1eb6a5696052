// `update-server export` served by a real nginx on loopback: the same listings and bytes as
// update-server gives for the same tree (directory names carry the release), the capability
// answered the same way, releases switched whole, and old ones pruned.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/server/server_process.h"
#include "tests/support/test_support.h"
#include "data/ed25519.h"
#include "data/sha256.h"
#include "protocol/chunk_map.h"
#include "protocol/packed_listing.h"
#include "protocol/query_encoding.h"
#include "protocol/signed_listing.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::Noise;
using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveNginx()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    root = temp / "srv";
    out = temp / "out";
    Put("Alpha/Linux/base/Updater", "updater one");
    Put("Alpha/Linux/base/Settings.dat", "game=Alpha\n");
    Put("Alpha/Linux/base/data/a b&c+d=e%f.txt", "special names");
    Put("Alpha/Linux/base/.git/config", "secret");
    Put("Alpha/Linux/extra/readme.txt", "read me");
    // A game past what earlier clients read.
    Put("Big/WinXP/base/Updater.exe", "MZ");
    Put("Big/WinXP/base/Settings.dat", "game=Big\n");
    for (int i = 0; i < 300; ++i) Put("Big/WinXP/base/levels/level" + std::to_string(i), std::to_string(i));
    fs::permissions(temp.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  void Put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((root / relative).parent_path());
    WriteFile(root / relative, bytes);
  }
  // Exports and starts nginx on a free loopback port (tried a few times); the release's name.
  std::string Export(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"export", "--root", root.string(), "--out", out.string(), "--listen",
                                          "127.0.0.1:" + std::to_string(port)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(), signingOptions.begin(), signingOptions.end());
    const CommandResult result = RunServerCommand(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    std::smatch match;
    std::regex_search(result.output, match, std::regex("release (r[0-9]+)"));
    RunCommand("chmod", {"-R", "a+rX", out.string()});  // nginx's workers run as nobody
    return match.size() > 1 ? match[1].str() : std::string();
  }
  std::unique_ptr<NginxProcess> StartNginx() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = static_cast<std::uint16_t>(20000 + std::random_device()() % 40000);
      Export();
      auto nginx = std::make_unique<NginxProcess>(out, out / "nginx.conf");
      for (int i = 0; i < 50; ++i) {
        if (Fetch(NginxUrl("game=Alpha&platform=Linux")).ok) return nginx;
        if (!nginx->Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return nullptr;
  }
  std::string NginxUrl(const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/web/update.php?" + query;
  }
  // A listing of the export as update-server gives it: no release in directory names or the pack's ID.
  static std::string WithoutRelease(std::string listing, const std::string& release) {
    for (const std::string prefix : {"dir:", "pack:"}) {
      const std::string mark = prefix + release + "~";
      for (std::size_t at = listing.find(mark); at != std::string::npos; at = listing.find(mark, at))
        listing.replace(at, mark.size(), prefix);
    }
    return listing;
  }

  TempFolder temp;
  fs::path root;
  fs::path out;
  std::uint16_t port = 0;
  std::vector<std::string> signingOptions;  // given to every export
};

TEST_F(ExportTest, NginxServesWhatUpdateServerServes) {
  auto nginx = StartNginx();
  ASSERT_TRUE(nginx) << "nginx did not start: " << ReadFile(out / "logs/error.log");
  const std::string release = fs::read_symlink(out / "current").filename().string();
  ServerProcess server(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();

  for (const char* query : {"game=Alpha&platform=Linux", "game=Alpha&platform=Linux&listing=2",
                            "game=Alpha&platform=Linux&listing=3", "game=Big&platform=WinXP",
                            "game=Big&platform=WinXP&listing=2", "game=Big&platform=WinXP&listing=3"}) {
    SCOPED_TRACE(query);
    Reply theirs = Fetch(NginxUrl(query));
    EXPECT_EQ(theirs.status, 200);
    EXPECT_EQ(theirs.headers["cache-control"], "no-store");
    EXPECT_EQ(WithoutRelease(theirs.body, release), Fetch(server.Url(query)).body);
  }
  // Every listed file, byte for byte, by the name the listing gives.
  const std::string listing = Fetch(NginxUrl("game=Alpha&platform=Linux&listing=2")).body;
  std::istringstream lines(listing);
  std::string line;
  std::string dir;
  int files = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("dir:", 0) == 0) {
      dir = line.substr(4, line.find(',') - 4);
      continue;
    }
    // NAME,MD5,SIZE,SHA256: the extended listing clients with the capability get.
    const std::size_t comma = line.find(',');
    const std::string name = line.substr(0, comma);
    const std::string md5 = line.substr(comma + 1, 32);
    const std::string plainDir = dir.substr(dir.find('~') + 1);
    const Reply reply = Fetch(NginxUrl("get=1&game=Alpha&platform=Linux&dir=" + EncodeQueryValue(dir) +
                                       "&filename=" + EncodeQueryValue(name)));
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_EQ(reply.body, ReadFile(root / "Alpha/Linux" / plainDir / name)) << name;
    EXPECT_EQ(Md5sumOf(root / "Alpha/Linux" / plainDir / name), md5);
    EXPECT_EQ(line.substr(comma + 34, line.rfind(',') - comma - 34), std::to_string(reply.body.size()));
    ++files;
  }
  EXPECT_EQ(files, 4);

  // Anything else: not found or refused, never a file outside the release.
  const std::string file = "get=1&game=Alpha&platform=Linux&dir=" + release + "~base&filename=";
  for (const std::string& query : std::vector<std::string>{file + "../../../../nginx.conf", file + ".git/config", file + "data", "get=1&game=Alpha&platform=Linux&dir=base&filename=Updater",
        std::string("game=Gamma&platform=Linux"), std::string("game=..&platform=x"),
        "get=1&game=Alpha&platform=Linux&dir=..&filename=site.conf"}) {
    const Reply reply = Fetch(NginxUrl(query));
    EXPECT_TRUE(reply.status == 404 || reply.status == 400) << query << " -> " << reply.status;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(port) + "/site.conf").status, 404);
}

TEST_F(ExportTest, ReleasesSwitchWholeAndOldOnesStayUntilPruned) {
  Put("Alpha/Linux/extra/big.pak", Noise(2u << 20, 1));
  auto nginx = StartNginx();
  ASSERT_TRUE(nginx) << "nginx did not start: " << ReadFile(out / "logs/error.log");
  const std::string first = fs::read_symlink(out / "current").filename().string();
  const std::string firstListing = Fetch(NginxUrl("game=Alpha&platform=Linux&listing=2")).body;
  const std::optional<std::string> firstMap =
      MapField(Fetch(NginxUrl("game=Alpha&platform=Linux&listing=3")).body, "big.pak");
  ASSERT_TRUE(firstMap && firstMap->size() == 64);
  const std::string firstMapUrl = NginxUrl("get=map&game=Alpha&platform=Linux&map=" + *firstMap);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // release names are seconds
  Put("Alpha/Linux/base/Updater", "updater two");
  Put("Alpha/Linux/extra/big.pak", Noise(2u << 20, 2));
  const std::string second = Export();
  ASSERT_NE(second, first);
  const std::string secondListing = Fetch(NginxUrl("game=Alpha&platform=Linux&listing=2")).body;
  EXPECT_NE(secondListing.find("dir:" + second + "~base,"), std::string::npos) << secondListing;
  EXPECT_NE(secondListing.find("Updater," + Md5sumOf(root / "Alpha/Linux/base/Updater")), std::string::npos);
  // A player who read the first listing still gets the first release's bytes, and its maps.
  EXPECT_EQ(Fetch(firstMapUrl).status, 200);
  EXPECT_EQ(Fetch(NginxUrl("get=1&game=Alpha&platform=Linux&dir=" + first + "~base&filename=Updater")).body,
            "updater one");
  EXPECT_EQ(Fetch(NginxUrl("get=1&game=Alpha&platform=Linux&dir=" + second + "~base&filename=Updater")).body,
            "updater two");
  // Unchanged files are linked, not copied again.
  EXPECT_GE(fs::hard_link_count(out / "releases" / second / "files/Alpha/Linux" / (second + "~extra") / "readme.txt"),
            2u);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string third = Export({"--keep", "0"});
  EXPECT_FALSE(fs::exists(out / "releases" / first));
  EXPECT_FALSE(fs::exists(out / "releases" / second));
  EXPECT_TRUE(fs::exists(out / "releases" / third));
  EXPECT_EQ(Fetch(NginxUrl("get=1&game=Alpha&platform=Linux&dir=" + first + "~base&filename=Updater")).status, 404);
  // A map goes with the last release that held it; the current one's stays.
  EXPECT_EQ(Fetch(firstMapUrl).status, 404);
  EXPECT_FALSE(fs::exists(out / "maps/Alpha/Linux" / (*firstMap + ".kcmap")));
  const std::optional<std::string> thirdMap =
      MapField(Fetch(NginxUrl("game=Alpha&platform=Linux&listing=3")).body, "big.pak");
  ASSERT_TRUE(thirdMap && *thirdMap != *firstMap);
  EXPECT_EQ(Fetch(NginxUrl("get=map&game=Alpha&platform=Linux&map=" + *thirdMap)).status, 200);
}

// The open form's pack as a file of the release: the bytes update-server serves for the same tree,
// under an ID that names the release, answered by nginx range by range; the previous release's
// pack stays for players who read its listing, and an unchanged pack is linked, not copied.
TEST_F(ExportTest, ThePackIsAFileOfTheReleaseThatNginxServesByRanges) {
  Put("Alpha/Linux/extra/large.pak", std::string(2 * 1024 * 1024, 'L'));  // too large for the pack
  auto nginx = StartNginx();
  ASSERT_TRUE(nginx) << "nginx did not start: " << ReadFile(out / "logs/error.log");
  const std::string first = fs::read_symlink(out / "current").filename().string();
  ServerProcess server(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();

  const auto packOf = [](const std::string& listing) { return ParsePackLine(listing.substr(0, listing.find('\n'))); };
  const std::optional<PackLine> ours = packOf(Fetch(NginxUrl("game=Alpha&platform=Linux&listing=3")).body);
  const std::optional<PackLine> served = packOf(Fetch(server.Url("game=Alpha&platform=Linux&listing=3")).body);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(served);
  EXPECT_EQ(ours->id, first + "~" + served->id);
  const std::string pack = Fetch(server.Url("get=pack&game=Alpha&platform=Linux&pack=" + served->id)).body;
  ASSERT_EQ(pack.size(), served->size);
  EXPECT_EQ(pack.find('L'), std::string::npos);
  EXPECT_EQ(ReadFile(out / "releases" / first / "packs/Alpha/Linux" / ours->id), pack);

  const std::string url = NginxUrl("get=pack&game=Alpha&platform=Linux&pack=" + ours->id);
  const Reply whole = Fetch(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, pack);
  RequestOptions ranged;
  ranged.headers = {"Range: bytes=0-3,20-29,-5"};
  Reply several = Fetch(url, ranged);
  const std::optional<std::vector<Part>> parts = ReadParts(several);
  ASSERT_TRUE(parts) << several.status << " " << several.headers["content-type"];
  ASSERT_EQ(parts->size(), 3u);
  for (const Part& part : *parts) {
    EXPECT_EQ(part.range.total, pack.size());
    EXPECT_EQ(part.bytes, pack.substr(part.range.range.first, part.range.range.Length()));
  }
  EXPECT_EQ(several.headers["cache-control"], "public, max-age=31536000, immutable");
  for (const std::string& id : {served->id, first + "~" + std::string(32, '0'), first + "~../../x"}) {
    const long status = Fetch(NginxUrl("get=pack&game=Alpha&platform=Linux&pack=" + id)).status;
    EXPECT_TRUE(status == 404 || status == 400) << id << " -> " << status;
  }

  // The next release changes a packed file: a new pack beside the previous one, which is still
  // served under its ID. One more without a change links the pack.
  Put("Alpha/Linux/base/Updater", "updater two");
  const std::string second = Export();
  const std::optional<PackLine> next = packOf(Fetch(NginxUrl("game=Alpha&platform=Linux&listing=3")).body);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id.rfind(second + "~", 0), 0u) << next->id;
  EXPECT_NE(next->id.substr(next->id.find('~')), ours->id.substr(ours->id.find('~')));
  EXPECT_EQ(Fetch(url).body, pack);
  const std::string third = Export();
  const std::optional<PackLine> same = packOf(Fetch(NginxUrl("game=Alpha&platform=Linux&listing=3")).body);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, third + next->id.substr(next->id.find('~')));
  EXPECT_GE(fs::hard_link_count(out / "releases" / third / "packs/Alpha/Linux" / same->id), 2u);
}

// Each large file's chunk map is written with the release and named in its open-form line from
// the first listing on; nginx serves it by the map request while a release kept holds it, and the
// next release links the map of bytes that did not change rather than build it again.
TEST_F(ExportTest, LargeFilesMapsAreWrittenAheadAndNginxServesThem) {
  std::string big = Noise(3u << 20, 7);
  Put("Alpha/Linux/extra/big.pak", big);
  auto nginx = StartNginx();
  ASSERT_TRUE(nginx) << "nginx did not start: " << ReadFile(out / "logs/error.log");
  const std::string first = fs::read_symlink(out / "current").filename().string();

  const std::string listing = Fetch(NginxUrl("game=Alpha&platform=Linux&listing=3")).body;
  const std::optional<std::string> hex = MapField(listing, "big.pak");
  ASSERT_TRUE(hex && hex->size() == 64) << listing;
  EXPECT_EQ(MapField(listing, "readme.txt"), std::nullopt);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                          MapRequestTarget("Alpha", "Linux", *Sha256FromHex(*hex));
  Reply map = Fetch(url);
  ASSERT_EQ(map.status, 200);
  EXPECT_EQ(Sha256ToHex(*Sha256::Of(map.body)), *hex);
  EXPECT_EQ(map.headers["cache-control"], "public, max-age=31536000, immutable");
  struct : ChunkMapSink {
    bool OnHeader(const ChunkMapHeader&) override { return true; }
    bool OnChunk(std::uint32_t, std::uint64_t, std::uint32_t, const ChunkHash&) override { return true; }
    bool OnSubBlock(std::uint32_t, std::uint32_t, std::uint64_t) override { return true; }
  } sink;
  ChunkMapReader reader(big.size(), *Sha256::Of(big), sink);
  EXPECT_TRUE(reader.Feed(map.body) && reader.Finish()) << static_cast<int>(reader.Error());
  RequestOptions ranged;
  ranged.headers = {"Range: bytes=0-63"};
  const Reply head = Fetch(url, ranged);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, map.body.substr(0, 64));
  // Only a map's own name, in the form the listing writes it.
  std::string upper = *hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string base = "get=map&game=Alpha&platform=Linux&map=";
  for (const std::string& name : {Sha256ToHex(*Sha256::Of(big)), upper, hex->substr(1), std::string("../../x")}) {
    const long status = Fetch(NginxUrl(base + name)).status;
    EXPECT_TRUE(status == 404 || status == 400) << name << " -> " << status;
  }

  // Another file changes: the map of unchanged bytes is linked from the one OUT/maps holds (here a
  // copy, as a copy of OUT without its links leaves it), never built again.
  Put("Alpha/Linux/base/Updater", "updater two");
  const fs::path kept = "maps/Alpha/Linux/" + *hex + ".kcmap";
  fs::copy_file(out / kept, temp / "copy.kcmap");
  fs::rename(temp / "copy.kcmap", out / kept);
  const std::vector<std::string> arguments = {"export", "--root", root.string(), "--out", out.string(), "--listen",
                                              "127.0.0.1:" + std::to_string(port)};
  CommandResult again = RunServerCommand(arguments);
  EXPECT_NE(again.output.find("1 chunk map(s) (0 built)"), std::string::npos) << again.output;
  RunCommand("chmod", {"-R", "a+rX", out.string()});
  const std::string second = fs::read_symlink(out / "current").filename().string();
  EXPECT_TRUE(fs::equivalent(out / kept, out / "releases" / second / kept));
  EXPECT_EQ(MapField(Fetch(NginxUrl("game=Alpha&platform=Linux&listing=3")).body, "big.pak"), hex);

  // The large file changes: a map of its new bytes, and the one before stays served for players
  // whose listing came from a release before (until it is pruned with them).
  big[1u << 20] ^= 1;
  Put("Alpha/Linux/extra/big.pak", big);
  again = RunServerCommand(arguments);
  EXPECT_NE(again.output.find("1 chunk map(s) (1 built)"), std::string::npos) << again.output;
  RunCommand("chmod", {"-R", "a+rX", out.string()});
  const std::optional<std::string> next = MapField(Fetch(NginxUrl("game=Alpha&platform=Linux&listing=3")).body, "big.pak");
  ASSERT_TRUE(next && *next != *hex);
  const Reply changed = Fetch("http://127.0.0.1:" + std::to_string(port) +
                              MapRequestTarget("Alpha", "Linux", *Sha256FromHex(*next)));
  EXPECT_EQ(Sha256ToHex(*Sha256::Of(changed.body)), *next);
  EXPECT_EQ(Fetch(url).body, map.body);
}

// export names nginx only when it has something to do: at first, and when the configuration it
// writes differs from the one before, which a running nginx keeps until it is reloaded.
TEST_F(ExportTest, SaysWhenNginxNeedsAReloadAndOnlyThen) {
  const auto exported = [this](const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"export", "--root", root.string(), "--out", out.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const CommandResult result = RunServerCommand(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    return result.output;
  };
  const std::string start = "serve it with: nginx -p " + out.string() + " -c " + out.string() + "/nginx.conf";
  const std::string reload = "the nginx configuration changed: reload nginx (nginx -p " + out.string();
  EXPECT_NE(exported().find(start), std::string::npos);
  const std::string again = exported();
  EXPECT_EQ(again.find("nginx"), std::string::npos) << again;
  EXPECT_NE(again.find("2 pack(s)"), std::string::npos) << again;

  // One written before the pack had a location of its own.
  std::string site = ReadFile(out / "site.conf");
  const std::size_t pack = site.find("    # The open form's pack");
  ASSERT_NE(pack, std::string::npos) << site;
  const std::string current = site;
  site.erase(pack, site.find("    location / {") - pack);
  WriteFile(out / "site.conf", site);
  const std::string upgraded = exported();
  EXPECT_NE(upgraded.find(reload), std::string::npos) << upgraded;
  EXPECT_EQ(upgraded.find("serve it with"), std::string::npos) << upgraded;
  EXPECT_EQ(ReadFile(out / "site.conf"), current);
  EXPECT_NE(exported({"--listen", "127.0.0.1:8080"}).find(reload), std::string::npos);
  EXPECT_EQ(exported({"--listen", "127.0.0.1:8080"}).find("nginx"), std::string::npos);
}

// With the publisher's key, the export's extended listings are signed: they verify with the public
// key, and their rest is update-server's extended listing of the same tree, directory names aside.
TEST_F(ExportTest, ASignedExportAnswersTheCapabilityWithTheSignedListing) {
  const fs::path key = temp / "keys/alpha.key";
  fs::create_directories(key.parent_path());
  const CommandResult made = RunServerCommand({"keygen", "--out", key.string()});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
  const auto publicKey = PublicKeyFromBase64(made.output.substr(11, made.output.size() - 12));
  ASSERT_TRUE(publicKey);
  signingOptions = {"--signing-key", key.string()};
  auto nginx = StartNginx();
  ASSERT_TRUE(nginx) << "nginx did not start: " << ReadFile(out / "logs/error.log");
  const std::string release = fs::read_symlink(out / "current").filename().string();
  ServerProcess server(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();

  for (const auto& [game, platform] :
       std::vector<std::pair<std::string, std::string>>{{"Alpha", "Linux"}, {"Big", "WinXP"}}) {
    SCOPED_TRACE(game);
    const std::string query = "game=" + game + "&platform=" + platform;
    for (const char* form : {"&listing=2", "&listing=3"}) {
      const Reply signedReply = Fetch(NginxUrl(query + form));
      ASSERT_EQ(signedReply.status, 200);
      SignedListingCheck check({{*publicKey}, game, platform, now, 0});
      const std::string rest(check.Feed(signedReply.body));
      ASSERT_EQ(check.Finish(), SignatureError::None) << signedReply.body.substr(0, 400);
      EXPECT_EQ(WithoutRelease(rest, release), Fetch(server.Url(query + form)).body);
    }
    // Earlier clients: the classic listing, unsigned.
    const Reply classic = Fetch(NginxUrl(query));
    EXPECT_EQ(WithoutRelease(classic.body, release), Fetch(server.Url(query)).body);
  }
  // The key stays where it was: nothing of it in the export.
  const std::string secret = ReadFile(key).substr(0, ReadFile(key).find('\n'));
  EXPECT_EQ(RunCommand("grep", {"-rqF", secret.substr(secret.find('=') + 1), out.string()}).exitCode, 1);
}

// A caching nginx in front of update-server, as a CDN would stand: unchanged files come from the
// cache after a cheap revalidation, and a file published anew reaches the next player.
TEST(CachingProxy, RevalidatesFilesAndPassesOnANewRelease) {
  if (!HaveNginx()) GTEST_SKIP() << "nginx is not installed";
  TempFolder temp;
  const fs::path root = temp / "srv";
  fs::create_directories(root / "Alpha/Linux/base");
  WriteFile(root / "Alpha/Linux/base/Updater", "updater");
  WriteFile(root / "Alpha/Linux/base/Settings.dat", "settings");
  WriteFile(root / "Alpha/Linux/base/data.pak", std::string(100000, 'a'));
  const fs::path log = temp / "access.log";
  ServerProcess server(root, "127.0.0.1:0", {"--log", log.string()});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();

  const fs::path proxy = temp / "proxy";
  fs::create_directories(proxy / "logs");
  std::unique_ptr<NginxProcess> nginx;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !nginx; ++attempt) {
    port = static_cast<std::uint16_t>(20000 + std::random_device()() % 40000);
    // Stored for a second, then asked again with the reply's validators.
    WriteFile(proxy / "nginx.conf", "pid " + (proxy / "nginx.pid").string() + ";\nerror_log " +
                                        (proxy / "logs/error.log").string() +
                                        ";\nevents {}\nhttp {\n  access_log off;\n  proxy_cache_path " +
                                        (proxy / "cache").string() +
                                        " levels=1:2 keys_zone=players:1m;\n  proxy_temp_path " +
                                        (proxy / "tmp").string() + ";\n  server {\n    listen 127.0.0.1:" +
                                        std::to_string(port) +
                                        ";\n    location / {\n      proxy_pass http://127.0.0.1:" +
                                        std::to_string(server.Port()) +
                                        ";\n      proxy_cache players;\n      proxy_cache_revalidate on;\n"
                                        "      proxy_ignore_headers Cache-Control;\n"
                                        "      proxy_cache_valid 200 1s;\n"
                                        "      add_header X-Cache $upstream_cache_status always;\n    }\n  }\n}\n");
    auto started = std::make_unique<NginxProcess>(proxy, proxy / "nginx.conf");
    for (int i = 0; i < 50; ++i) {
      if (Fetch("http://127.0.0.1:" + std::to_string(port) + "/web/update.php?game=Alpha&platform=Linux").ok) {
        nginx = std::move(started);
        break;
      }
      if (!started->Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(nginx) << ReadFile(proxy / "logs/error.log");
  const auto url = [port](const std::string& file) {
    return "http://127.0.0.1:" + std::to_string(port) +
           "/web/update.php?get=1&game=Alpha&platform=Linux&dir=base&filename=" + file;
  };

  EXPECT_EQ(Fetch(url("data.pak")).headers["x-cache"], "MISS");
  EXPECT_EQ(Fetch(url("Updater")).headers["x-cache"], "MISS");
  EXPECT_EQ(Fetch(url("data.pak")).headers["x-cache"], "HIT");
  // nginx counts validity in whole seconds: past two, both entries are stale.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  WriteFile(root / "Alpha/Linux/base/Updater", "updater, next release");

  Reply unchanged = Fetch(url("data.pak"));
  EXPECT_EQ(unchanged.headers["x-cache"], "REVALIDATED");
  EXPECT_EQ(unchanged.body, std::string(100000, 'a'));
  Reply renewed = Fetch(url("Updater"));
  EXPECT_EQ(renewed.body, "updater, next release");
  EXPECT_EQ(renewed.headers["etag"], "\"" + Md5sumOf(root / "Alpha/Linux/base/Updater") + "\"");

  // The revalidation cost update-server a 304 without a body.
  std::string lines;
  for (int i = 0; i < 30 && lines.find("\" 304 0 ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lines = fs::exists(log) ? ReadFile(log) : "";
  }
  EXPECT_NE(lines.find("filename=data.pak HTTP/1.0\" 304 0 "), std::string::npos) << lines;
}

}  // namespace
