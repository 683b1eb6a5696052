// `update-server keygen` and `update-server sign` through the real binary: the key file, the
// signed extended listings a static export carries, and the release counter beside the key (or
// in a service's state folder).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data/ed25519.h"
#include "data/sha256.h"
#include "tests/server/server_process.h"
#include "tests/support/test_support.h"
#include "protocol/extended_listing.h"
#include "protocol/signed_listing.h"

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::ReadFile;
using testsupport::Put;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Signing : public testing::Test {
 protected:
  void SetUp() override {
    root = folder / "root";
    keyFile = folder / "keys" / "alpha.key";
    fs::create_directories(keyFile.parent_path());
    Put(root / "Alpha/Linux/base/Updater", "#!/bin/sh\necho updater\n");
    Put(root / "Alpha/Linux/base/Settings.dat", "game=Alpha\ngame_exe=Updater\n");
    Put(root / "Alpha/Linux/data/levels/one.dat", std::string(300000, 'x'));
    Put(root / "Alpha/WinXP/base/Updater.exe", "MZ");
    Put(root / "Alpha/WinXP/base/Settings.dat", "game=Alpha\ngame_exe=Updater.exe\n");
  }

  // Makes the key; its public half as the players' Settings.dat would carry it.
  Ed25519PublicKey MakeKey() {
    const CommandResult made = RunServerCommand({"keygen", "--out", keyFile.string()});
    EXPECT_EQ(made.exitCode, 0) << made.errors;
    EXPECT_EQ(made.output.rfind("update_key=", 0), 0u) << made.output;
    if (made.output.size() < 12 || made.output.back() != '\n') {
      ADD_FAILURE() << "no key line: " << made.output;
      return {};
    }
    const auto key = PublicKeyFromBase64(made.output.substr(11, made.output.size() - 12));
    EXPECT_TRUE(key) << made.output;
    return key.value_or(Ed25519PublicKey{});
  }

  CommandResult Sign(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"sign", "--root", root.string(), "--signing-key", keyFile.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunServerCommand(arguments);
  }

  SignaturePolicy PolicyFor(const Ed25519PublicKey& key, const std::string& platform, std::uint64_t minimum = 0) {
    return {{key}, "Alpha", platform, Now(), minimum};
  }

  // Verifies a signed listing file; its block on success.
  SignatureError Verify(const fs::path& file, const SignaturePolicy& policy, SignatureBlock* block = nullptr) {
    SignedListingCheck check(policy);
    check.Feed(ReadFile(file));
    const SignatureError error = check.Finish();
    if (block != nullptr) *block = check.Block();
    return error;
  }

  TempFolder folder;
  fs::path root;
  fs::path keyFile;
};

TEST_F(Signing, KeygenWritesAKeyOnlyItsOwnerReadsAndNeverOverwritesOne) {
  MakeKey();
  struct stat info {};
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string first = ReadFile(keyFile);
  EXPECT_NE(first.find("ed25519-secret="), std::string::npos);

  const CommandResult again = RunServerCommand({"keygen", "--out", keyFile.string()});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.errors.find("never overwritten"), std::string::npos) << again.errors;
  EXPECT_TRUE(again.output.empty()) << again.output;
  EXPECT_EQ(ReadFile(keyFile), first);

  const CommandResult noFolder = RunServerCommand({"keygen", "--out", (folder / "missing/k").string()});
  EXPECT_NE(noFolder.exitCode, 0);
  EXPECT_FALSE(fs::exists(folder / "missing"));
  EXPECT_EQ(RunServerCommand({"keygen"}).exitCode, 2);
}

TEST_F(Signing, SignedListingsVerifyAndDescribeEveryFile) {
  const Ed25519PublicKey key = MakeKey();
  const CommandResult signedRun = Sign();
  ASSERT_EQ(signedRun.exitCode, 0) << signedRun.errors;
  EXPECT_NE(signedRun.output.find("signed Alpha/Linux: release 1, 3 file(s)"), std::string::npos) << signedRun.output;

  for (const std::string platform : {"Linux", "WinXP"}) {
    SCOPED_TRACE(platform);
    const fs::path listing = root / "Alpha" / (platform + ".listing");
    SignatureBlock block;
    ASSERT_EQ(Verify(listing, PolicyFor(key, platform), &block), SignatureError::None);
    EXPECT_EQ(block.signedRelease.release, 1u);
    // The default expiry: 30 days from now.
    EXPECT_NEAR(static_cast<double>(block.signedRelease.expires), static_cast<double>(Now() + 30 * 86400), 120);
    EXPECT_EQ(Verify(listing, PolicyFor(key, platform == "Linux" ? "WinXP" : "Linux")), SignatureError::WrongPlatform);
  }

  // Every file line carries the size and SHA-256 of the published bytes, after its MD5.
  const std::string body = ReadFile(root / "Alpha/Linux.listing");
  const std::string rest = body.substr(body.find("dir:"));
  std::string expected;
  const auto line = [this](const std::string& dir, const std::string& name) {
    const fs::path file = root / "Alpha/Linux" / dir / name;
    const std::string bytes = ReadFile(file);
    return FormatExtendedFileLine(name, Md5sumOf(file), bytes.size(), *Sha256::Of(bytes)) + "\n";
  };
  expected += "dir:base,2\n" + line("base", "Settings.dat") + line("base", "Updater");
  expected += "dir:data,1\n" + line("data", "levels/one.dat");
  EXPECT_EQ(rest, expected);

  // The files the server serves are the ones signed: its classic listing is the first two fields.
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const Reply classic = Fetch(server.Url("game=Alpha&platform=Linux"));
  ASSERT_TRUE(classic.ok);
  std::string twoFields;
  for (std::size_t start = 0; start < rest.size();) {
    const std::size_t end = rest.find('\n', start);
    std::string text = rest.substr(start, end - start);
    if (text.rfind("dir:", 0) != 0) text.resize(text.find(',', text.find(',') + 1));
    twoFields += text + "\n";
    start = end + 1;
  }
  EXPECT_EQ(classic.body, twoFields);
}

TEST_F(Signing, TheReleaseRisesOnlyWhenTheTreeChanges) {
  const Ed25519PublicKey key = MakeKey();
  ASSERT_EQ(Sign().exitCode, 0);
  const std::string firstListing = ReadFile(root / "Alpha/Linux.listing");

  // Renewing the expiry of an unchanged tree keeps the release.
  const CommandResult renewed = Sign({"--expires-days", "1"});
  ASSERT_EQ(renewed.exitCode, 0) << renewed.errors;
  SignatureBlock block;
  ASSERT_EQ(Verify(root / "Alpha/Linux.listing", PolicyFor(key, "Linux", 1), &block), SignatureError::None);
  EXPECT_EQ(block.signedRelease.release, 1u);
  EXPECT_NEAR(static_cast<double>(block.signedRelease.expires), static_cast<double>(Now() + 86400), 120);

  // A changed file, in any game or platform, makes a new release of every listing.
  Put(root / "Alpha/WinXP/base/Updater.exe", "MZ new");
  ASSERT_EQ(Sign().exitCode, 0);
  for (const std::string platform : {"Linux", "WinXP"}) {
    ASSERT_EQ(Verify(root / "Alpha" / (platform + ".listing"), PolicyFor(key, platform, 2), &block), SignatureError::None);
    EXPECT_EQ(block.signedRelease.release, 2u);
  }
  // The listing of release 1, replayed to a player who has seen release 2, is refused.
  WriteFile(folder / "old.listing", firstListing);
  EXPECT_EQ(Verify(folder / "old.listing", PolicyFor(key, "Linux", 2)), SignatureError::OldRelease);

  // A file changed back is still a new release: the counter never goes down.
  Put(root / "Alpha/WinXP/base/Updater.exe", "MZ");
  ASSERT_EQ(Sign().exitCode, 0);
  ASSERT_EQ(Verify(root / "Alpha/Linux.listing", PolicyFor(key, "Linux", 3), &block), SignatureError::None);
  EXPECT_EQ(block.signedRelease.release, 3u);
  EXPECT_NE(ReadFile(fs::path(keyFile.string() + ".release")).find("release=3\n"), std::string::npos);
}

TEST_F(Signing, RefusesWithoutWritingAnything) {
  MakeKey();
  const auto noListings = [this] {
    return !fs::exists(root / "Alpha/Linux.listing") && !fs::exists(root / "Alpha/WinXP.listing");
  };

  // A key inside the tree would be published with it.
  fs::copy_file(keyFile, root / "Alpha/alpha.key");
  CommandResult result = RunServerCommand({"sign", "--root", root.string(), "--signing-key", (root / "Alpha/alpha.key").string()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.errors.find("inside --root"), std::string::npos) << result.errors;
  fs::remove(root / "Alpha/alpha.key");
  EXPECT_TRUE(noListings());

  // A key file that is not one, or whose public line belongs to another key.
  const std::string good = ReadFile(keyFile);
  const std::string bad[] = {"", "update_key=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n",
                             "ed25519-secret=!!!\n" + good.substr(good.find("update_key=")),
                             good.substr(0, good.find("update_key=")) + "update_key=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"};
  for (const std::string& text : bad) {
    WriteFile(keyFile, text);
    result = Sign();
    EXPECT_EQ(result.exitCode, 2) << text;
    EXPECT_TRUE(noListings()) << text;
  }
  WriteFile(keyFile, good);

  // A counter that cannot be read must not start again at 1.
  const fs::path counter = keyFile.string() + ".release";
  WriteFile(counter, "release=banana\n");
  result = Sign();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.errors.find("release counter"), std::string::npos) << result.errors;
  EXPECT_TRUE(noListings());
  EXPECT_EQ(ReadFile(counter), "release=banana\n");

  // Expiry out of range, and a missing key.
  fs::remove(counter);
  for (const std::string days : {"0", "-1", "91", "3650", "x", ""}) {
    EXPECT_EQ(Sign({"--expires-days", days}).exitCode, 2) << days;
  }
  EXPECT_EQ(RunServerCommand({"sign", "--root", root.string(), "--signing-key", (folder / "none").string()}).exitCode, 2);
  EXPECT_TRUE(noListings());
  EXPECT_FALSE(fs::exists(counter));
}

TEST_F(Signing, AGameThatCannotBeSignedFailsTheRunButNotTheOthers) {
  const Ed25519PublicKey key = MakeKey();
  const std::string longName(128, 'g');  // over the client's game name limit
  Put(root / longName / "Linux/base/Updater", "#!/bin/sh\n");
  const CommandResult result = Sign();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.errors.find("game name cannot be signed"), std::string::npos) << result.errors;
  EXPECT_FALSE(fs::exists(root / longName / "Linux.listing"));
  EXPECT_EQ(Verify(root / "Alpha/Linux.listing", PolicyFor(key, "Linux")), SignatureError::None);
}

TEST_F(Signing, WritesToAnotherFolderWhenAsked) {
  const Ed25519PublicKey key = MakeKey();
  const fs::path out = folder / "export";
  const CommandResult result = Sign({"--out", out.string()});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(Verify(out / "Alpha/Linux.listing", PolicyFor(key, "Linux")), SignatureError::None);
  EXPECT_FALSE(fs::exists(root / "Alpha/Linux.listing"));
  EXPECT_FALSE(fs::exists(out / "Alpha/Linux.listing.new"));
}

// The rest of a signed listing: every byte after its block.
std::string RestOf(const std::string& body) {
  const std::size_t at = body.find("\ndir:");
  return at == std::string::npos ? std::string() : body.substr(at + 1);
}

TEST_F(Signing, UpdateServerSignsTheExtendedListingAndLeavesTheClassicOneAlone) {
  const Ed25519PublicKey key = MakeKey();
  // A game past what earlier clients read, so the classic listing is the reduced one.
  Put(root / "Big/Linux/base/Updater", "#!/bin/sh\n");
  Put(root / "Big/Linux/base/Settings.dat", "game=Big\n");
  for (int i = 0; i < 300; ++i) Put(root / "Big/Linux/levels" / ("level" + std::to_string(i)), std::to_string(i));
  auto signedServer = std::make_unique<ServerProcess>(
      root, "127.0.0.1:0", std::vector<std::string>{"--quiet", "--signing-key", keyFile.string(), "--expires-days", "2"});
  ServerProcess plain(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(signedServer->Started()) << signedServer->ErrorOutput();
  ASSERT_TRUE(plain.Started()) << plain.ErrorOutput();

  const std::string secret = ReadFile(keyFile).substr(0, ReadFile(keyFile).find('\n'));
  for (const auto& [game, platform] : std::vector<std::pair<std::string, std::string>>{
           {"Alpha", "Linux"}, {"Alpha", "WinXP"}, {"Big", "Linux"}}) {
    SCOPED_TRACE(game + "/" + platform);
    const std::string query = "game=" + game + "&platform=" + platform;
    // Without the capability: today's listing, byte for byte.
    const Reply classic = Fetch(signedServer->Url(query));
    EXPECT_EQ(classic.status, 200);
    EXPECT_EQ(classic.body, Fetch(plain.Url(query)).body);
    EXPECT_EQ(classic.body.find("signature:"), std::string::npos);

    // The extended listing, and the open form whose pack line the signature covers as well.
    for (const std::string form : {"&listing=2", "&listing=3"}) {
      Reply extended = Fetch(signedServer->Url(query + form));
      ASSERT_EQ(extended.status, 200);
      EXPECT_EQ(extended.headers["cache-control"], "no-store");
      SignedListingCheck check({{key}, game, platform, Now(), 0});
      const std::string rest(check.Feed(extended.body));
      ASSERT_EQ(check.Finish(), SignatureError::None) << extended.body.substr(0, 600);
      EXPECT_EQ(check.Block().signedRelease.release, 1u);
      EXPECT_NEAR(static_cast<double>(check.Block().signedRelease.expires), static_cast<double>(Now() + 2 * 86400),
                  120);
      // The rest is the unsigned server's listing.
      EXPECT_EQ(rest, Fetch(plain.Url(query + form)).body);
      EXPECT_EQ(rest.rfind("pack:", 0) == 0, form == "&listing=3") << rest.substr(0, 100);
      EXPECT_EQ(extended.body.find(secret.substr(secret.find('=') + 1)), std::string::npos);
    }
  }
  // `sign` over the same tree with the same key: the same rest, and the same release.
  ASSERT_EQ(Sign({"--out", (folder / "signed").string()}).exitCode, 0);
  SignatureBlock block;
  ASSERT_EQ(Verify(folder / "signed/Alpha/Linux.listing", PolicyFor(key, "Linux"), &block), SignatureError::None);
  EXPECT_EQ(block.signedRelease.release, 1u);
  EXPECT_EQ(RestOf(ReadFile(folder / "signed/Alpha/Linux.listing")),
            Fetch(plain.Url("game=Alpha&platform=Linux&listing=2")).body);

  // A changed tree is a new release; a restart over an unchanged one keeps it.
  Put(root / "Alpha/Linux/data/levels/one.dat", std::string(300000, 'y'));
  std::string body;
  for (int i = 0; i < 50; ++i) {
    body = Fetch(signedServer->Url("game=Alpha&platform=Linux&listing=2")).body;
    if (body.find(Md5sumOf(root / "Alpha/Linux/data/levels/one.dat")) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto releaseOf = [&](const std::string& text) {
    SignedListingCheck check({{key}, "Alpha", "Linux", Now(), 0});
    check.Feed(text);
    EXPECT_EQ(check.Finish(), SignatureError::None);
    return check.Block().signedRelease.release;
  };
  EXPECT_EQ(releaseOf(body), 2u);
  EXPECT_EQ(signedServer->Stop(), 0);
  EXPECT_EQ(signedServer->ErrorOutput().find(secret), std::string::npos);
  signedServer = std::make_unique<ServerProcess>(
      root, "127.0.0.1:0", std::vector<std::string>{"--quiet", "--signing-key", keyFile.string()});
  ASSERT_TRUE(signedServer->Started()) << signedServer->ErrorOutput();
  EXPECT_EQ(releaseOf(Fetch(signedServer->Url("game=Alpha&platform=Linux&listing=2")).body), 2u);
}

// As systemd runs it: the key handed over as the credential "signing-key" in a read-only folder,
// the release counter kept in the state folder and started from the signing machine's.
TEST_F(Signing, AServiceTakesItsKeyAsACredentialAndKeepsItsCounterInItsStateFolder) {
  const Ed25519PublicKey key = MakeKey();
  const fs::path credentials = folder / "credentials";
  const fs::path state = folder / "state";
  fs::create_directories(credentials);
  fs::create_directories(state);
  fs::copy_file(keyFile, credentials / "signing-key");
  WriteFile(credentials / "signing-key.release", "release=7\n");
  fs::permissions(credentials / "signing-key", fs::perms::owner_read);
  fs::permissions(credentials / "signing-key.release", fs::perms::owner_read);
  fs::permissions(credentials, fs::perms::owner_read | fs::perms::owner_exec);
  testsupport::ScopedEnvironment credentialsVariable("CREDENTIALS_DIRECTORY", credentials.string());
  testsupport::ScopedEnvironment stateVariable("STATE_DIRECTORY", state.string());

  const auto releaseServed = [this, &key](const std::vector<std::string>& options) -> std::uint64_t {
    ServerProcess server(root, "127.0.0.1:0", options);
    if (!server.Started()) {
      ADD_FAILURE() << server.ErrorOutput();
      return 0;
    }
    SignedListingCheck check({{key}, "Alpha", "Linux", Now(), 0});
    check.Feed(Fetch(server.Url("game=Alpha&platform=Linux&listing=2")).body);
    EXPECT_EQ(check.Finish(), SignatureError::None) << server.ErrorOutput();
    return check.Block().signedRelease.release;
  };
  const auto kept = [&state] { return ReadFile(state / "signing-key.release"); };

  // No --signing-key: the credential signs, and --expires-days applies to it. The first release
  // follows the signing machine's counter, and is kept in the state folder alone.
  EXPECT_EQ(releaseServed({"--quiet", "--expires-days", "2"}), 8u);
  EXPECT_EQ(kept().rfind("release=8\nsigned=", 0), 0u) << kept();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(credentials)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"signing-key", "signing-key.release"}));
  EXPECT_EQ(ReadFile(credentials / "signing-key.release"), "release=7\n");

  // A restart over the same tree keeps the release; a signing machine's counter that has moved
  // past the service's is followed.
  EXPECT_EQ(releaseServed({"--quiet"}), 8u);
  fs::permissions(credentials, fs::perms::owner_all);
  WriteFile(credentials / "signing-key.release", "release=20\n");
  EXPECT_EQ(releaseServed({"--quiet"}), 21u);
  EXPECT_EQ(kept().rfind("release=21\n", 0), 0u) << kept();

  // A kept counter that cannot be read signs nothing rather than starting again below it.
  WriteFile(state / "signing-key.release", "release=banana\n");
  ServerProcess broken(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(broken.Started()) << broken.ErrorOutput();
  EXPECT_NE(Fetch(broken.Url("game=Alpha&platform=Linux&listing=2")).status, 200);
  EXPECT_EQ(ReadFile(state / "signing-key.release"), "release=banana\n");

  // Without the credential the listings are not signed.
  fs::remove(credentials / "signing-key");
  ServerProcess unsigned_(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(unsigned_.Started()) << unsigned_.ErrorOutput();
  EXPECT_EQ(Fetch(unsigned_.Url("game=Alpha&platform=Linux&listing=2")).body.find("signature:"), std::string::npos);
}

TEST_F(Signing, UpdateServerRefusesAKeyItWouldPublish) {
  MakeKey();
  fs::copy_file(keyFile, root / "Alpha/alpha.key");
  ServerProcess inside(root, "127.0.0.1:0", {"--signing-key", (root / "Alpha/alpha.key").string()});
  EXPECT_FALSE(inside.Started());
  EXPECT_NE(inside.ErrorOutput().find("inside --root"), std::string::npos) << inside.ErrorOutput();
  ServerProcess missing(root, "127.0.0.1:0", {"--signing-key", (folder / "none").string()});
  EXPECT_FALSE(missing.Started());
  const CommandResult noKey = RunServerCommand({"--root", root.string(), "--listen", "127.0.0.1:0", "--expires-days", "3"});
  EXPECT_EQ(noKey.exitCode, 2);
  EXPECT_NE(noKey.errors.find("--expires-days needs --signing-key"), std::string::npos) << noKey.errors;
}

// A key in the tree, under any name, is never listed, served or exported, and check names it;
// keygen will not write one into a platform folder.
TEST_F(Signing, ASecretKeyInTheTreeIsNeverPublished) {
  MakeKey();
  fs::copy_file(keyFile, root / "Alpha/Linux/base/notes.txt");
  fs::create_hard_link(keyFile, root / "Alpha/Linux/data/levels/two.dat");
  const std::vector<std::string> secrets = {"base/notes.txt", "data/levels/two.dat"};

  const CommandResult check = RunServerCommand({"check", "--root", root.string()});
  EXPECT_EQ(check.exitCode, 1) << check.output << check.errors;
  for (const std::string& secret : secrets) {
    EXPECT_NE(check.output.find("Alpha/Linux/" + secret + ": holds a secret signing key"), std::string::npos)
        << check.output;
  }

  ServerProcess server(root, "127.0.0.1:0", {"--signing-key", keyFile.string()});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  for (const char* form : {"", "&listing=2"}) {
    const Reply listing = Fetch(server.Url(std::string("game=Alpha&platform=Linux") + form));
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("Settings.dat"), std::string::npos) << listing.body;
    EXPECT_EQ(listing.body.find("notes.txt"), std::string::npos) << listing.body;
    EXPECT_EQ(listing.body.find("two.dat"), std::string::npos) << listing.body;
  }
  for (const std::string& secret : secrets) {
    const std::size_t slash = secret.find('/');
    const Reply file = Fetch(server.Url("get=1&game=Alpha&platform=Linux&dir=" + secret.substr(0, slash) +
                                        "&filename=" + secret.substr(slash + 1)));
    EXPECT_EQ(file.status, 404) << secret;
    EXPECT_EQ(file.body.find("ed25519-secret="), std::string::npos) << secret;
  }

  const fs::path out = folder / "out";
  RunServerCommand({"export", "--root", root.string(), "--out", out.string()});
  ASSERT_TRUE(fs::exists(out));
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadFile(entry.path()).find("ed25519-secret="), std::string::npos) << entry.path();
  }

  for (const fs::path& into : {root / "Alpha/Linux/base/new.key", root / "Alpha/WinXP/new.key"}) {
    const CommandResult refused = RunServerCommand({"keygen", "--out", into.string()});
    EXPECT_EQ(refused.exitCode, 2) << into;
    EXPECT_NE(refused.errors.find("a platform folder of a published tree"), std::string::npos) << refused.errors;
    EXPECT_FALSE(fs::exists(into));
  }
}

// `check` holds a signed tree against the keys its Settings.dat gives players.
TEST_F(Signing, CheckVerifiesASignedTreeAndWarnsBeforeItExpires) {
  const Ed25519PublicKey key = MakeKey();
  const std::string keyLine = "update_key=" + PublicKeyToBase64(key) + "\n";
  Put(root / "Alpha/Linux/base/Settings.dat", "game=Alpha\ngame_exe=Updater\n" + keyLine);
  Put(root / "Alpha/WinXP/base/Settings.dat", "game=Alpha\ngame_exe=Updater.exe\n" + keyLine);
  const auto check = [this] { return RunServerCommand({"check", "--root", root.string()}); };

  ASSERT_EQ(Sign().exitCode, 0);
  CommandResult result = check();
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  EXPECT_EQ(result.output.find("warning"), std::string::npos) << result.output;

  ASSERT_EQ(Sign({"--expires-days", "3"}).exitCode, 0);
  result = check();
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Alpha/Linux.listing: the signature expires"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("in less than 7 days"), std::string::npos) << result.output;

  // A file published after signing, and a listing changed by hand: players would refuse both.
  ASSERT_EQ(Sign().exitCode, 0);
  Put(root / "Alpha/Linux/data/levels/one.dat", "changed after signing");
  std::string winxp = ReadFile(root / "Alpha/WinXP.listing");
  winxp.back() = winxp.back() == 'a' ? 'b' : 'a';
  WriteFile(root / "Alpha/WinXP.listing", winxp);
  result = check();
  EXPECT_EQ(result.exitCode, 1);
  // The first files that differ are named.
  EXPECT_NE(result.output.find("error: Alpha/Linux.listing: does not describe the files as they are now "
                               "(data/levels/one.dat (changed)); sign again"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("Alpha/WinXP.listing: "), std::string::npos) << result.output;

  // Signed with a key the players do not hold.
  fs::remove(keyFile);
  fs::remove(keyFile.string() + ".release");
  MakeKey();
  Put(root / "Alpha/Linux/data/levels/one.dat", std::string(300000, 'x'));
  ASSERT_EQ(Sign().exitCode, 0);
  result = check();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("Alpha/Linux.listing: "), std::string::npos) << result.output;
}

}  // namespace
