// Text laid out for a screen: how a file's name is shortened for a window or a terminal, the
// terminal's status line at several widths, and the usage texts of both platforms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/screen_text.h"
#include "common/program_info.h"
#include "updater/status_line.h"
#include "updater/updater_usage.h"

namespace {

TEST(ShortenName, KeepsThePathsStartAndTheWholeLastNameAsFarAsTheyFit) {
  struct Case {
    std::wstring name;
    std::size_t room;  // characters
    std::wstring shown;
  };
  const std::vector<Case> cases = {
      {L"data/maps/b.map", 40, L"data/maps/b.map"},
      {L"data/maps/b.map", 15, L"data/maps/b.map"},
      {L"data/maps/b.map", 14, L"data/ma\u2026/b.map"},
      {L"data/maps/b.map", 7, L"\u2026/b.map"},
      {L"data/maps/b.map", 5, L"b.map"},
      {L"Level 02 \u2013 Fj\u00f6rd/\u0420\u0443\u043a\u043e\u0432\u043e\u0434\u0441\u0442\u0432\u043e.txt", 22,
       L"Level\u2026/\u0420\u0443\u043a\u043e\u0432\u043e\u0434\u0441\u0442\u0432\u043e.txt"},
      // The last name alone does not fit: its start, and its end with the extension.
      {L"music/m\u00fasica - canci\u00f3n del mar (versi\u00f3n extendida).ogg", 20, L"m\u00fasica - canc\u2026a).ogg"},
      {L"sounds/a-very-long-sample-name.wav", 12, L"a-very-\u2026.wav"},
      {L"a-very-long-sample-name.wav", 12, L"a-very-\u2026.wav"},
      {L"readme", 4, L"re\u2026e"},
      {L"ab", 1, L"\u2026"},
      // Never a folder and an extension alone.
      {L"data/x.pak", 8, L"d\u2026/x.pak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.room));
    const std::wstring shown = ShortenName(c.name, [&](const std::wstring& s) { return s.size() <= c.room; });
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), std::max<std::size_t>(c.room, 1));
  }
}

TEST(StatusLine, NarrowerTerminalsGiveUpTheNameFirstThenTheSpeedAndKeepTheTimeLeft) {
  ProgressDetails downloading;
  downloading.fileName = L"data/maps/Level 02 \u2013 Fj\u00f6rd/\u0420\u0443\u043a\u043e\u0432\u043e\u0434\u0441\u0442\u0432\u043e.txt";
  downloading.fileFigures = L"1.2 MB of 3.4 MB";
  downloading.runAmount = L"20 MB of 141 MB";
  downloading.speed = L"8.3 MB/s";
  downloading.timeLeft = L"about 4 min left";
  ProgressDetails checking;
  checking.activity = L"Checking for updates...";
  checking.runAmount = L"3 of 10 files, 1.2 MB so far";
  checking.speed = L"2.0 MB/s";
  struct Case {
    const ProgressDetails* details;
    int columns;
    std::wstring line;
  };
  const std::wstring manual = L"\u0420\u0443\u043a\u043e\u0432\u043e\u0434\u0441\u0442\u0432\u043e.txt";
  const std::wstring figures = L"14%  20 MB of 141 MB, 8.3 MB/s, about 4 min left";
  const std::vector<Case> cases = {
      {&downloading, 0, L"Downloading " + *downloading.fileName + L" (1.2 MB of 3.4 MB)...  [##..................] " + figures},
      {&downloading, 119, L"data/maps/Level 02 \u2013\u2026/" + manual + L" (1.2 MB of 3.4 MB)  [#.........] " + figures},
      {&downloading, 79, L"data/maps/Lev\u2026/" + manual + L" " + figures},
      // The speed goes first, then the amount; the time left stays.
      {&downloading, 69, L"data/maps/Lev\u2026/" + manual + L" 14%  20 MB of 141 MB, about 4 min left"},
      {&downloading, 59, L"data/maps/Level 02 \u2013 \u2026/" + manual + L" 14% about 4 min left"},
      {&downloading, 39, L"d\u2026/" + manual + L" 14% about 4 min left"},
      {&downloading, 29, L"\u0420\u0443\u043a\u2026.txt 14% about 4 min left"},
      {&downloading, 19, manual + L" 14%"},
      {&checking, 79, L"Checking for updates... 14%  3 of 10 files, 1.2 MB so far, 2.0 MB/s"},
      {&checking, 39, L"Checking for updates... 14%"},
      {&checking, 19, L"14% Checking f\u2026s..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::wstring line = StatusLine(*c.details, true, 14, 100, c.columns);
    EXPECT_EQ(line, c.line);
    if (c.columns > 0) {
      EXPECT_LE(TerminalColumnsOf(line), c.columns);
    }
  }
}

TEST(Usage, ColumnsForATerminalAndForAMessageBoxEachNameOnItsOwnLineWithoutLinuxOnlyEntries) {
  const Usage usage = {L"Usage: Tool run", L"Does a thing.",
                       {{L"run", L"do it"}, {L"--help", L"this text"}, {L"--gtk", L"the window", true}}};
  const Usage wordy = {L"Usage: Tool", L"Does a thing that takes more words to say than one line of a box holds.",
                       {{L"run", L"do the thing, and then do another thing after it, twice"}}};
  const std::wstring columns = LayOutUsage(usage, {UsageLayout::Columns, true});
  EXPECT_EQ(columns.substr(0, columns.find(L"\nEnvironment:")),
            L"Usage: Tool run\nDoes a thing.\n  run     do it\n  --help  this text\n  --gtk   the window\n");
  EXPECT_NE(columns.find(L"\n  KESTRUNE_UPDATER_UI=gtk|text        the window or the terminal\n"), std::wstring::npos);

  const std::wstring stacked = LayOutUsage(usage, {UsageLayout::Stacked, false});
  EXPECT_EQ(stacked.substr(0, stacked.find(L"\nEnvironment:")),
            L"Usage: Tool run\nDoes a thing.\n\nrun\n      do it\n--help\n      this text\n");
  EXPECT_NE(stacked.find(L"\nKESTRUNE_LOG=path\n      append a log of the run to path\n"), std::wstring::npos);
  // Long texts are wrapped here, each line under its name's column, before the box would wrap them.
  const std::wstring wrapped = LayOutUsage(wordy, {UsageLayout::Stacked, false});
  EXPECT_EQ(wrapped.substr(0, wrapped.find(L"\nEnvironment:")),
            L"Usage: Tool\nDoes a thing that takes more words to say\nthan one line of a box holds.\n\n"
            L"run\n      do the thing, and then do another\n      thing after it, twice\n");
  for (const wchar_t* linuxOnly : {L"KESTRUNE_UPDATER_UI", L"KESTRUNE_CA_FILE", L"--gtk"})
    EXPECT_EQ(stacked.find(linuxOnly), std::wstring::npos) << linuxOnly;
  // No line of the box is long enough to wrap, and no column relies on spaces lining up.
  const std::wstring updater = LayOutUsage(UpdaterUsage(), {UsageLayout::Stacked, false});
  std::size_t start = 0;
  for (std::size_t end; (end = updater.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
    const std::wstring line = updater.substr(start, end - start);
    // The synopsis is the one line the box is as wide as.
    if (!line.starts_with(L"Usage: ")) {
      EXPECT_LE(line.size(), 44u) << line.size();
    }
    EXPECT_EQ(line.find(L"  ", 6), std::wstring::npos) << "columns of spaces";
  }
}

}  // namespace
