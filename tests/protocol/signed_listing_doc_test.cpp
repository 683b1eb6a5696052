// The worked example of docs/signed-listing.md: our writer makes exactly its bytes, our verifier
// takes it, and the document's commands for checking it by hand (coreutils and openssl) agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "data/base64.h"
#include "data/md5.h"
#include "data/sha256.h"
#include "tests/support/test_support.h"
#include "protocol/extended_listing.h"
#include "protocol/signed_listing.h"

namespace {

// Returns the text between the first line opening a fence in language and the next fence line;
// empty when there is no such opening, and the rest of the document when no closing fence follows.
std::string Fenced(const std::string& document, const std::string& language) {
  const std::string open = "```" + language + "\n";
  const std::size_t start = document.find(open);
  if (start == std::string::npos) return {};
  const std::size_t body = start + open.size();
  return document.substr(body, document.find("```\n", body) - body);
}

// The value of the shell assignment NAME=VALUE in `script`.
std::string Assigned(const std::string& script, const std::string& name) {
  // Prefixing "\n" lets an assignment on the script's first line be found like any other. The
  // value then starts name.size() + 2 past the match, skipping the newline and the "=", and runs
  // to the end of that line.
  const std::string text = "\n" + script;
  const std::size_t start = text.find("\n" + name + "=");
  if (start == std::string::npos) return {};
  const std::size_t value = start + name.size() + 2;
  return text.substr(value, text.find('\n', value) - value);
}

// Returns the text after the first occurrence of prefix, up to the end of that line.
std::string Value(const std::string& body, const std::string& prefix) {
  const std::size_t start = body.find(prefix) + prefix.size();
  return body.substr(start, body.find('\n', start) - start);
}

class WorkedExample : public testing::Test {
 protected:
  // The listing body and the shell script come from the document's fenced blocks, and the signing
  // key is rebuilt from the script's seed.
  void SetUp() override {
    document = testsupport::ReadFile(testsupport::SourceFolder() / "docs" / "signed-listing.md");
    body = Fenced(document, "listing");
    script = Fenced(document, "sh");
    ASSERT_FALSE(body.empty());
    ASSERT_FALSE(script.empty());
    const auto publicKey = PublicKeyFromBase64(Assigned(script, "key"));
    const auto seedBytes = Base64Decode(Assigned(script, "seed"));
    ASSERT_TRUE(publicKey);
    // The seed must be exactly 32 bytes, since it is copied into a fixed 32-byte array.
    ASSERT_TRUE(seedBytes && seedBytes->size() == 32);
    std::array<std::uint8_t, 32> seed{};
    std::copy(seedBytes->begin(), seedBytes->end(), seed.begin());
    key = *Ed25519SecretKey::FromSeed(seed);
    // The key rebuilt from the seed must match the public key the script verifies with.
    ASSERT_EQ(key.Public(), *publicKey);
    // The document must also show that same key as an update_key setting.
    EXPECT_NE(document.find("update_key=" + Assigned(script, "key")), std::string::npos);
  }

  std::string document;
  std::string body;
  std::string script;
  Ed25519SecretKey key;
};

TEST_F(WorkedExample, OurWriterMakesItsBytes) {
  // The signature block comes before the first directory header; the signed listing is everything
  // from "dir:" on.
  const std::string rest = body.substr(body.find("dir:"));
  // The file lines from the file contents the document names.
  const std::pair<const char*, std::string> files[] = {{"Updater", "#!/bin/sh\necho Updater 2\n"},
                                                       {"Settings.dat", "game=Alpha\ngame_exe=alpha\n"}};
  std::string expectedRest = "dir:base,2\n";
  for (const auto& [name, bytes] : files) {
    // Init, Update and Final must run in that order before digest holds the file's MD5.
    Md5Context md5;
    md5.Init();
    md5.Update(bytes.data(), bytes.size());
    md5.Final();
    expectedRest += FormatExtendedFileLine(name, Md5DigestToHex(md5.digest), bytes.size(), *Sha256::Of(bytes)) + "\n";
  }
  EXPECT_EQ(rest, expectedRest);

  const SignedRelease release{"Alpha", "Linux", 42, 1798761600};  // 2027-01-01 00:00:00 UTC
  // The block signs the SHA-256 of the listing, and block plus listing must match the document's
  // bytes exactly.
  const auto block = WriteSignatureBlock(release, *Sha256::Of(rest), key);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block + rest, body);
}

TEST_F(WorkedExample, OurVerifierTakesItUntilItExpires) {
  // One second before the release's last field the listing is accepted; at exactly that value it
  // is Expired.
  SignaturePolicy policy{{key.Public()}, "Alpha", "Linux", 1798761599, 42};
  SignedListingCheck check(policy);
  // Feed returns the listing that follows the signature block.
  EXPECT_EQ(check.Feed(body), body.substr(body.find("dir:")));
  EXPECT_EQ(check.Finish(), SignatureError::None);
  policy.now = 1798761600;
  SignedListingCheck late(policy);
  late.Feed(body);
  EXPECT_EQ(late.Finish(), SignatureError::Expired);
}

TEST_F(WorkedExample, TheDocumentsCommandsAgree) {
  testsupport::TempFolder folder;
  testsupport::WriteFile(folder / "listing.txt", body);
  testsupport::WriteFile(folder / "check.sh", script);
  // Standard error is merged into the captured output so that a failing command's messages show in
  // the test failure.
  const std::string command = "cd '" + folder.path().string() + "' && sh ./check.sh 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Reads until fread returns 0, at the end of the script's output.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  // A zero status means every command in the script succeeded.
  EXPECT_EQ(::pclose(pipe), 0) << output;

  EXPECT_NE(output.find("Signature Verified Successfully"), std::string::npos) << output;
  // The listing's own digest must appear in the two-space "-" form of a hash read from standard
  // input.
  EXPECT_NE(output.find(Value(body, "\nsha256:") + "  -"), std::string::npos) << output;
  EXPECT_NE(output.find(Value(body, "\nkey:") + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\n" + Value(body, "signature:") + "\n"), std::string::npos) << output;
  // The script must also print this fixed digest in that same form.
  EXPECT_NE(output.find("2303a4da6bad49526dbece0b5cbc5f84d05a28167454f719e4f6e202c8d3a858  -"), std::string::npos)
      << output;
  // Every value the script's comments promise appears at the start of an output line.
  for (std::size_t at = script.find("  # "); at != std::string::npos; at = script.find("  # ", at + 1)) {
    std::string promised = script.substr(at + 4, script.find('\n', at) - at - 4);
    // A promised value shortened with "..." is matched only by the text before the dots.
    if (const std::size_t dots = promised.find("..."); dots != std::string::npos) promised.resize(dots);
    EXPECT_NE(output.find(promised), std::string::npos) << promised << "\n" << output;
  }
}

}  // namespace
