// Signed releases on the player's side: only a listing the publisher signed is acted on, and only
// files that match its SHA-256 are put in place.
#include "tests/engine/scenario_fixture.h"

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "data/base64.h"
#include "data/ed25519.h"
#include "data/sha256.h"
#include "protocol/extended_listing.h"
#include "protocol/signed_listing.h"

namespace scenarios {
namespace {

// Signed releases on the player's side: with a key in Settings.dat, only a listing the publisher
// signed for this game and platform, unexpired and not older than what the folder accepted, is
// acted on; anything else is refused with code 5 before a single file is fetched or replaced.
class SignedScenarios : public EngineScenarios {
 protected:
  static const Ed25519SecretKey& Key(std::uint8_t first) { return testsupport::KeyFromSeed(first); }
  static std::string ExtendedLine(const std::string& name, const std::string& bytes) {
    return FormatExtendedFileLine(name, Md5Of(bytes), bytes.size(), *Sha256::Of(bytes)) + "\n";
  }

  std::string KeyedSettings() const {
    return settings + "update_key=" + PublicKeyToBase64(Key(1).Public()) + "\n";
  }
  // The listing after the block: the Updater and the settings current, a.pak and maps/b.map new.
  std::string Rest(const std::string& aPak) const {
    return "dir:base,2\n" + ExtendedLine(build.updater, updaterBytes) + ExtendedLine("Settings.dat", KeyedSettings()) +
           "dir:data,2\n" + ExtendedLine("a.pak", aPak) + ExtendedLine("maps/b.map", Pattern(3000, 2));
  }
  SignedRelease Release(std::uint64_t release = 7) const {
    return {"Alpha", build.platform, release, static_cast<std::uint64_t>(std::time(nullptr)) + 3600};
  }
  static std::string Signed(const std::string& rest, const SignedRelease& release, const Ed25519SecretKey& key) {
    return *WriteSignatureBlock(release, *Sha256::Of(rest), key) + rest;
  }

  // Every file of the game folder with the MD5 of its bytes (short enough to print).
  std::map<std::string, std::string> FolderState() {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(game.path())) {
      const std::string name = fs::relative(entry.path(), game.path()).generic_string();
      state[name] = entry.is_regular_file() ? Md5Of(ReadFile(entry.path())) : std::string("<folder>");
    }
    return state;
  }

  // The installed game before the update: a.pak older, maps/b.map missing.
  void InstallOldGame(const std::string& settingsText) {
    Install("Settings.dat", settingsText);
    Install(build.updater, updaterBytes);
    Install("a.pak", "an older a.pak");
    fs::create_directories(game / "maps");
    PeerFile(build.updater, updaterBytes);
    PeerFile("Settings.dat", settingsText);
    PeerFile("a.pak", Pattern(50000, 1));
    fs::create_directories(peerFolder / "files" / "maps");
    PeerFile("maps/b.map", Pattern(3000, 2));
  }
};

TEST_P(SignedScenarios, WhatIsRefusedChangesNothingInTheGameFolder) {
  const std::string good = Signed(Rest(Pattern(50000, 1)), Release(), Key(1));
  std::string flipped = good;
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == '0' ? '1' : '0';
  const std::string block = good.substr(0, good.size() - Rest(Pattern(50000, 1)).size());
  // Someone on the way swaps a.pak and its MD5 in the listing.
  const std::string tampered = "a tampered a.pak";
  std::string swapped = good;
  swapped.replace(swapped.find(Md5Of(Pattern(50000, 1))), 32, Md5Of(tampered));
  SignedRelease otherGame = Release();
  otherGame.game = "Beta";
  SignedRelease otherPlatform = Release();
  otherPlatform.platform = build.platform == "Linux" ? "WinXP" : "Linux";
  SignedRelease expired = Release();
  expired.expires = static_cast<std::uint64_t>(std::time(nullptr)) - 10;
  const std::string classic = "dir:base,2\n" + build.updater + "," + Md5Of(updaterBytes) + "\nSettings.dat," +
                              Md5Of(KeyedSettings()) + "\ndir:data,2\na.pak," + Md5Of(Pattern(50000, 1)) +
                              "\nmaps/b.map," + Md5Of(Pattern(3000, 2)) + "\n";

  struct Row {
    const char* what;
    std::string listing;
    int code;
    std::string settingsText;          // empty: the keyed settings
    std::string releaseRecord;         // release.dat before the run; empty: none
    std::string servedAPak;            // what the peer serves as a.pak; empty: the published one
  };
  const Row rows[] = {
      {"classic listing", classic, UPDATE_NO_CONNECTION, "", "", ""},
      {"extended, unsigned", Rest(Pattern(50000, 1)), UPDATE_NO_CONNECTION, "", "", ""},
      {"signed by another key", Signed(Rest(Pattern(50000, 1)), Release(), Key(2)), UPDATE_NO_CONNECTION, "", "", ""},
      {"one byte changed after the signature line", flipped, UPDATE_NO_CONNECTION, "", "", ""},
      {"a file and its MD5 swapped on the way", swapped, UPDATE_NO_CONNECTION, "", "", tampered},
      {"block moved after the first header", Rest(Pattern(50000, 1)) + block, UPDATE_NO_CONNECTION, "", "", ""},
      {"for another game", Signed(Rest(Pattern(50000, 1)), otherGame, Key(1)), UPDATE_NO_CONNECTION, "", "", ""},
      {"for another platform", Signed(Rest(Pattern(50000, 1)), otherPlatform, Key(1)), UPDATE_NO_CONNECTION, "", "", ""},
      {"expired", Signed(Rest(Pattern(50000, 1)), expired, Key(1)), UPDATE_NO_CONNECTION, "", "", ""},
      {"older release than accepted", good, UPDATE_NO_CONNECTION, "", "release=8\n", ""},
      {"signature line of 10,000 bytes", "signature:" + std::string(10000, 'A') + "\n" + good.substr(good.find('\n') + 1),
       UPDATE_NO_CONNECTION, "", "", ""},
      {"key line not base64", good, UPDATE_FAILED, settings + "update_key=not-a-key\n", "", ""},
      {"key of the wrong length", good, UPDATE_FAILED, settings + "update_key2=" + Base64Encode(std::string(31, 'k')) + "\n", "", ""},
      {"release record damaged", good, UPDATE_FAILED, "", "release=seven\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : fs::directory_iterator(game.path())) fs::remove_all(entry.path());
    InstallOldGame(row.settingsText.empty() ? KeyedSettings() : row.settingsText);
    if (!row.releaseRecord.empty()) Install("release.dat", row.releaseRecord);
    if (!row.servedAPak.empty()) PeerFile("a.pak", row.servedAPak);
    fs::remove(peerFolder / "requests.log");
    const auto before = FolderState();
    auto peer = StartPeer(row.listing);
    const Outcome outcome = Run(peerAddress);
    EXPECT_EQ(outcome.result, row.code) << outcome.output;
    EXPECT_EQ(outcome.output.find("unverified") != std::string::npos, row.code == UPDATE_NO_CONNECTION) << outcome.output;
    EXPECT_EQ(FolderState(), before);
    // Nothing was fetched: at most the listing was asked for.
    EXPECT_EQ(PeerLog().find("get=1"), std::string::npos) << PeerLog();
    if (row.code == UPDATE_FAILED) {
      EXPECT_EQ(PeerLog(), "") << "a broken key or record sends no request";
    }
  }
}

TEST_P(SignedScenarios, ASignedReleaseIsInstalledAndRecorded) {
  InstallOldGame(KeyedSettings());
  Install("release.dat", "release=7\n");  // the same release again is accepted
  auto peer = StartPeer(Signed(Rest(Pattern(50000, 1)), Release(7), Key(1)));
  const Outcome outcome = Run(peerAddress);
  ASSERT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
  EXPECT_EQ(Installed("a.pak"), Pattern(50000, 1));
  EXPECT_EQ(Installed("maps/b.map"), Pattern(3000, 2));
  EXPECT_EQ(Installed("release.dat"), "release=7\n");
  // The listed sizes make the progress total complete before the first download.
  EXPECT_NE(outcome.bytes.find("of=53000 known=1"), std::string::npos) << outcome.bytes;

  // The files checked by their signed SHA-256 are recorded with their listed MD5: nothing is
  // fetched again.
  fs::remove(peerFolder / "requests.log");
  auto next = StartPeer(Signed(Rest(Pattern(50000, 1)), Release(12), Key(1)));
  ASSERT_EQ(Run(peerAddress).result, UPDATE_DONE);
  EXPECT_EQ(Installed("release.dat"), "release=12\n");
  EXPECT_EQ(PeerLog().find("get=1"), std::string::npos) << PeerLog();
}

// A download that does not match the SHA-256 the publisher signed is never put in place. Bytes
// that match the listed MD5 were changed to pass as the file, and the player is told the update
// could not be verified; other bytes (an error page, a cut body) are a server that cannot be
// used now, as without a key.
TEST_P(SignedScenarios, AFileWhoseSha256DiffersFromTheSignedOneIsRefused) {
  const std::string listedSha = Sha256ToHex(*Sha256::Of(Pattern(50000, 1)));
  std::string otherSha = Rest(Pattern(50000, 1));
  otherSha.replace(otherSha.find(listedSha), 64, Sha256ToHex(*Sha256::Of("other bytes")));
  struct Row {
    const char* what;
    std::string rest;
    std::string servedAPak;
    bool unverified;
  };
  const Row rows[] = {
      {"served bytes match the MD5, not the signed SHA-256", otherSha, Pattern(50000, 1), true},
      {"served bytes match neither", Rest(Pattern(50000, 1)), Pattern(50000, 3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& entry : fs::directory_iterator(game.path())) fs::remove_all(entry.path());
    InstallOldGame(KeyedSettings());
    PeerFile("a.pak", row.servedAPak);
    auto peer = StartPeer(Signed(row.rest, Release(), Key(1)));
    const Outcome outcome = Run(peerAddress);
    EXPECT_EQ(outcome.result, UPDATE_NO_CONNECTION) << outcome.output;
    EXPECT_EQ(outcome.output.find("unverified") != std::string::npos, row.unverified) << outcome.output;
    EXPECT_EQ(Installed("a.pak"), "an older a.pak");
    EXPECT_FALSE(Has("release.dat"));
  }
}


INSTANTIATE_TEST_SUITE_P(Builds, SignedScenarios, testing::ValuesIn(AllBuilds()), BuildName);

}  // namespace
}  // namespace scenarios
