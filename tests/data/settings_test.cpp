/*
 * Feeds byte strings to Settings::Parse from a table of cases, checking the resulting map and
 * HasRequiredKeys. It then reads files with Load, which uses Settings.dat in the current folder,
 * and with LoadFrom, which takes a path. Each Parse case first plants a stale key, so a passing
 * case shows that Parse replaces the map instead of adding to it. The Load tests cover a missing
 * file, a folder in the file's place, a file held by FileHolder, and the size limit.
 */
#include "data/settings.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/data/file_holder.h"
#include "tests/support/test_support.h"

using namespace std::string_literals;
using Values = std::map<std::wstring, std::wstring>;

namespace {

struct ParseCase {
  const char* name;
  std::string bytes;
  Values expected;
  // Across the table, required is true exactly where both game and game_exe end up with non-empty
  // values.
  bool required;
};

// Taken together, the cases show each line split at its first '='. The key is trimmed and
// lower-cased in ASCII only, and so is the value trimmed. A line with nothing after '=' is
// skipped, but a value of only blanks is stored empty and replaces an earlier one.
const ParseCase kParseCases[] = {
    {"Empty", ""s, {}, false},
    {"LinesWithoutEquals", "game\ngame_exe\n\n \n"s, {}, false},
    {"TrimsAndLowerCasesKey",
     "GAME = Some Game \ngame_exe= My Game.EXE\n"s,
     {{L"game", L"Some Game"}, {L"game_exe", L"My Game.EXE"}},
     true},
    {"LastLineWithoutEnd", "game=g\ngame_exe=e"s, {{L"game", L"g"}, {L"game_exe", L"e"}}, true},
    // "game=" before CR LF is a key with an empty value: skipped, so "g" stays.
    {"CrLfLikeLf", "game=g\r\ngame_exe=e\r\ngame=\r\n"s, {{L"game", L"g"}, {L"game_exe", L"e"}}, true},
    {"LoneCrStaysInLine", "game=a\rb\rgame_exe=e\n"s, {{L"game", L"a\rb\rgame_exe=e"}}, false},
    {"KeyWithEqualsAloneSkipped", "game=\ngame_exe=e\n"s, {{L"game_exe", L"e"}}, false},
    {"EmptyKeySkipped", "=x\n"s, {}, false},
    {"BlankValueStoredEmptyAndReplaces",
     "game=g\ngame_exe=e\ngame= \n"s,
     {{L"game", L""}, {L"game_exe", L"e"}},
     false},
    {"BlankKeyStoredEmpty", " =x\n"s, {{L"", L"x"}}, false},
    {"SplitsAtFirstEquals", "a=b=c\n"s, {{L"a", L"b=c"}}, false},
    {"NoCommentSyntax", "#game=x\n"s, {{L"#game", L"x"}}, false},
    {"RepeatsReplace",
     "game=one\ngame_exe=e\nGame=two\n"s,
     {{L"game", L"two"}, {L"game_exe", L"e"}},
     true},
    {"OnlyAsciiCapitalsLowered", "\xC4Z=\xD6X\n"s, {{L"\u00C4z", L"\u00D6X"}}, false},
    {"TrimSet",
     "\t\v\f\xA0key \r=\x0B\x0C value\xA0\n"s "k2=\x85v\x85\n"s,
     {{L"key", L"value"}, {L"k2", L"\u0085v\u0085"}},
     false},
    {"ByteOrderMarkIsText",
     "\xEF\xBB\xBFgame=g\ngame_exe=e\n"s,
     {{L"\u00EF\u00BB\u00BFgame", L"g"}, {L"game_exe", L"e"}},
     false},
    {"CtrlZEndsFile", "game=g\x1A\ngame_exe=e\n"s, {{L"game", L"g"}}, false},
    {"NulEndsLineText",
     "game=ab\0cd\ngame_exe=e\nx\0=y\n"s,
     {{L"game", L"ab"}, {L"game_exe", L"e"}},
     true},
    {"LineStartingWithNulEndsReading", "game=g\n\0junk\ngame_exe=e\n"s, {{L"game", L"g"}}, false},
    {"Utf16YieldsNothing", "g\0a\0m\0e\0=\0x\0\n\0"s, {}, false},
    {"LongLine",
     "game=" + std::string(300, 'v') + "\ngame_exe=e\n",
     {{L"game", std::wstring(300, L'v')}, {L"game_exe", L"e"}},
     true},
    {"RequiredValuesEmptyAfterTrim", "game=g\ngame_exe=\t\n"s, {{L"game", L"g"}, {L"game_exe", L""}}, false},
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class SettingsParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SettingsParse, StoresWhatTheReaderSees) {
  const ParseCase& c = GetParam();
  Settings settings;
  settings.values[L"stale"] = L"from before";
  settings.Parse(c.bytes);
  EXPECT_EQ(settings.values, c.expected);
  EXPECT_EQ(settings.HasRequiredKeys(), c.required);
}

// Each case's name becomes part of its test name, so names must be unique and valid as
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsParse, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// GetValue neither lower-cases nor trims its argument, and a key that is missing gives an empty
// string.
TEST(Settings, GetValueTakesTheKeyExactly) {
  Settings settings;
  EXPECT_EQ(settings.GetValue(L"game"), L"");
  settings.Parse("GAME=g\n");
  EXPECT_EQ(settings.GetValue(L"game"), L"g");
  EXPECT_EQ(settings.GetValue(L"GAME"), L"");
  EXPECT_EQ(settings.GetValue(L" game"), L"");
}

class SettingsLoad : public testing::Test {
 protected:
  testsupport::TempFolder folder;
  std::filesystem::path file = folder / "Settings.dat";
};

TEST_F(SettingsLoad, ReadsSettingsDatFromCurrentFolder) {
  testsupport::WriteFile(file, "game = Kestrune Online\r\ngame_exe=Game.exe\r\n");
  testsupport::CurrentFolder current(folder.path());
  Settings settings;
  EXPECT_TRUE(settings.Load());
  EXPECT_EQ(settings.GetValue(L"game"), L"Kestrune Online");
  EXPECT_EQ(settings.GetValue(L"game_exe"), L"Game.exe");
  // A second load starts afresh.
  testsupport::WriteFile(file, "game=other\n");
  // The new file lacks game_exe, so Load returns false, yet values holds only the new content and
  // nothing of the old.
  EXPECT_FALSE(settings.Load());
  EXPECT_EQ(settings.values, (Values{{L"game", L"other"}}));
}

TEST_F(SettingsLoad, MissingFileOrFolderFails) {
  testsupport::CurrentFolder current(folder.path());
  Settings settings;
  EXPECT_FALSE(settings.Load());
  EXPECT_TRUE(settings.values.empty());

  // A folder in the file's place fails the same way as a missing file and leaves values empty.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(settings.Load());
  EXPECT_TRUE(settings.values.empty());
}

TEST_F(SettingsLoad, FileInUseByAnotherProgramFailsLikeMissing) {
  testsupport::WriteFile(file, "game=g\ngame_exe=e\n");
  testsupport::CurrentFolder current(folder.path());
  Settings settings;
  ASSERT_TRUE(settings.Load());
  {
    FileHolder holder(file);
    ASSERT_TRUE(holder.Held());
    // While the file is held, Load fails and also clears the values from the earlier load.
    EXPECT_FALSE(settings.Load());
    EXPECT_TRUE(settings.values.empty());
    EXPECT_EQ(settings.GetValue(L"game"), L"");
  }
  EXPECT_TRUE(settings.Load());
}

// Bytes that are not UTF-8 map to code points of the same number, so 0xE9 becomes U+00E9. The path
// also contains a space.
TEST_F(SettingsLoad, LoadFromReadsBytesAsTheirOwnCodes) {
  const auto other = folder / "other settings.dat";
  testsupport::WriteFile(other, "game=J\xE9r\xF4me\ngame_exe=j.exe\n");
  Settings settings;
  EXPECT_TRUE(settings.LoadFrom(other.wstring()));
  EXPECT_EQ(settings.GetValue(L"game"), L"J\u00E9r\u00F4me");
}

// A value that is valid UTF-8 beyond ASCII is read as UTF-8 (the system's conversion of names);
// every other value byte for byte. Its blanks are trimmed as characters: the "\xA0" that ends
// "\xC3\xA0" is part of "a" with grave, not a no-break space. The game's name keeps its bytes.
TEST_F(SettingsLoad, AValueWrittenInUtf8IsReadAsUtf8) {
  const auto file = folder / "utf8 settings.dat";
  testsupport::WriteFile(file, "game=\xC2\xA0" "Fj\xC3\xB6rd \xC3\xA0\ngame_exe=\xD0\xA0\xD1\x83.exe\nother=caf\xE9\xA0\n");
  Settings settings;
  EXPECT_TRUE(settings.LoadFrom(file.wstring()));
  EXPECT_EQ(settings.GetValue(L"game"), ToWide("Fj\xC3\xB6rd \xC3\xA0"));
  EXPECT_EQ(settings.GetValue(L"game_exe"), ToWide("\xD0\xA0\xD1\x83.exe"));
  EXPECT_EQ(settings.GetValue(L"other"), L"caf\u00E9");
  // ReadSettingBytes gives a value's trimmed bytes unconverted, and nothing for a key that is
  // missing.
  EXPECT_EQ(ReadSettingBytes(L"game", file.wstring()), "Fj\xC3\xB6rd \xC3\xA0");
  EXPECT_EQ(ReadSettingBytes(L"other", file.wstring()), "caf\xE9");
  EXPECT_EQ(ReadSettingBytes(L"missing", file.wstring()), std::nullopt);
}

TEST_F(SettingsLoad, AFileOfMoreThan64KiBIsBrokenSettings) {
  const std::string entries = "game=g\ngame_exe=e\n";
  testsupport::CurrentFolder current(folder.path());
  Settings settings;
  // Padding lines without "=" up to exactly the limit: still settings.
  std::string exact = entries;
  while (exact.size() + 101 <= 64 * 1024) exact += std::string(100, '#') + "\n";
  exact += std::string(64 * 1024 - exact.size() - 1, '#') + "\n";
  ASSERT_EQ(exact.size(), 64u * 1024u);
  testsupport::WriteFile(file, exact);
  EXPECT_TRUE(settings.Load());
  // One byte more, or a huge file, is refused whole.
  for (const std::size_t size : {exact.size() + 1, std::size_t{200} << 20}) {
    SCOPED_TRACE(size);
    std::string bigger = exact;
    bigger.resize(size, '#');
    testsupport::WriteFile(file, bigger);
    EXPECT_FALSE(settings.Load());
    EXPECT_TRUE(settings.values.empty());
  }
}

}  // namespace
