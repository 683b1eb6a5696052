// The publisher's keys in Settings.dat: none, one or two good ones, and any bad one breaking the
// settings; the key built into the program comes first.
#include "data/update_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "data/base64.h"

namespace {

// Each key is 32 bytes of one letter, so its first byte names it; 32 bytes encode to 44 base64
// characters ending in one '=', which is why substr(0, 43) below drops only the padding.
const std::string kKeyA = Base64Encode(std::string(32, 'A'));
const std::string kKeyB = Base64Encode(std::string(32, 'B'));

TEST(UpdateKeys, SettingsLinesGiveTheKeysOrBreakTheSettings) {
  struct Row {
    const char* what;
    std::string settings;
    std::string builtIn;
    std::optional<std::string> expected;  // first bytes of each key, in order; nothing: broken
  };
  // Each row is read on its own, so a bad line in one row cannot affect another; an empty expected
  // string means the settings are good but hold no key.
  const Row rows[] = {
      {"no key", "game=Alpha\ngame_exe=a\n", "", ""},
      {"one key", "update_key=" + kKeyA + "\n", "", "A"},
      {"second key alone", "update_key2=" + kKeyB + "\n", "", "B"},
      {"both keys", "update_key2=" + kKeyB + "\nupdate_key=" + kKeyA + "\n", "", "AB"},
      {"blanks around the key are trimmed", "update_key = " + kKeyA + " \r\n", "", "A"},
      {"key name in another case", "UPDATE_KEY=" + kKeyA + "\n", "", "A"},
      {"built-in key first", "update_key=" + kKeyA + "\n", kKeyB, "BA"},
      {"built-in key alone", "", kKeyB, "B"},
      {"empty value is no entry", "update_key=\n", "", ""},
      {"not base64", "update_key=not a key!\n", "", std::nullopt},
      {"31 bytes", "update_key=" + Base64Encode(std::string(31, 'A')) + "\n", "", std::nullopt},
      {"33 bytes", "update_key=" + Base64Encode(std::string(33, 'A')) + "\n", "", std::nullopt},
      {"missing padding", "update_key=" + kKeyA.substr(0, 43) + "\n", "", std::nullopt},
      {"good first, bad second", "update_key=" + kKeyA + "\nupdate_key2=x\n", "", std::nullopt},
      {"a byte above ASCII", "update_key=" + kKeyA.substr(0, 43) + "\xbd\n", "", std::nullopt},
      {"bad built-in key", "", "abc", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Settings settings;
    settings.Parse(row.settings);
    const auto keys = ReadUpdateKeys(settings, row.builtIn);
    // A broken row must give no keys at all, not an empty list, and a good row must give a list.
    ASSERT_EQ(keys.has_value(), row.expected.has_value());
    if (!keys) continue;
    std::string firsts;
    // Joining the first bytes in order turns the result into letters: "BA" means the built-in key
    // B came before the settings key A.
    for (const Ed25519PublicKey& key : *keys) firsts.push_back(static_cast<char>(key[0]));
    EXPECT_EQ(firsts, *row.expected);
  }
}

}  // namespace
