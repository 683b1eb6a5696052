// What names and messages look like on a screen: UTF-8 names read as such, other bytes cannot
// garble the line, and no control character gets through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/screen_text.h"
#include "common/text.h"

namespace {

TEST(ScreenText, NamesAreShownAsUtf8WhereValidAndCleanAlways) {
  struct Case {
    const char* title;
    std::string bytes;
    std::wstring shown;
  };
  const std::vector<Case> cases = {
      {"plain", "data/a.pak", L"data/a.pak"},
      {"UTF-8", "m\xc3\xbasica/canci\xc3\xb3n del mar.ogg", L"m\u00fasica/canci\u00f3n del mar.ogg"},
      {"four-byte UTF-8", "\xf0\x9f\x8e\xb5.ogg", L"\U0001F3B5.ogg"},
      {"Latin-1 byte", "caf\xe9.bin", L"caf\uFFFD.bin"},
      {"cut sequence at the end", "a\xc3", L"a\uFFFD"},
      {"overlong slash", "a\xc0\xaf", L"a\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"terminal escapes", "a\x1b]0;title\x07\x1b[2J", L"a?]0;title??[2J"},
      {"line breaks and tabs", "a\nb\rc\td", L"a?b?c?d"},
      {"DEL", "a\x7f", L"a?"},
      // C1 controls (CSI is U+009B) are as dangerous as ESC [ on many terminals.
      {"C1 control encoded", "a\xc2\x9b" "2J", L"a?2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(ScreenName(c.bytes), c.shown);
  }
}

TEST(ScreenText, MessagesKeepTheirLineBreaksAndReadQuotedNamesAsUtf8) {
  // A message quoting a path carries the path's bytes as characters U+0000..U+00FF.
  const std::wstring message = L"Cannot write: " + ToWide("/home/j\xc3\xb6rg/\x1b[2Jgame") + L"\nTry again.";
  EXPECT_EQ(ScreenMessage(message), L"Cannot write: /home/j\u00f6rg/?[2Jgame\nTry again.");
  // Characters beyond one byte are already characters.
  EXPECT_EQ(ScreenMessage(L"\u2026 done"), L"\u2026 done");
}

TEST(ScreenText, Utf8OfWideText) {
  EXPECT_EQ(ToUtf8(L"a\u00fa\u2026\U0001F3B5"), "a\xc3\xba\xe2\x80\xa6\xf0\x9f\x8e\xb5");
  EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
}

}  // namespace
