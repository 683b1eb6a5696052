// The answer to a file request from its conditional and range headers.
#include "server/file_reply.h"

#include <gtest/gtest.h>

namespace {

TEST(FileReply, DatesRoundTripInTheHttpForm) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate(HttpDate(1700000000)), 1700000000);
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 0x Nov 1994 08:49:37 GMT"})
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
}

TEST(FileReply, AnswersEachCombinationOfHeaders) {
  const FileVersion version{1000, 784111777, "0123456789abcdef0123456789abcdef"};
  const std::string tag = "\"0123456789abcdef0123456789abcdef\"";
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    const char* name;
    FileConditions conditions;
    unsigned status;
    std::uint64_t offset;
    std::uint64_t length;
    const char* contentRange;
  };
  const Case cases[] = {
      {"plain", {}, 200, 0, 1000, ""},
      {"matching tag", {tag, "", "", ""}, 304, 0, 0, ""},
      {"weak matching tag in a list", {"\"x\", W/" + tag, "", "", ""}, 304, 0, 0, ""},
      {"any tag", {"*", "", "", ""}, 304, 0, 0, ""},
      {"other tag", {"\"other\"", "", "", ""}, 200, 0, 1000, ""},
      {"other tag wins over a date", {"\"other\"", modified, "", ""}, 200, 0, 1000, ""},
      {"not modified since", {"", modified, "", ""}, 304, 0, 0, ""},
      {"later date", {"", "Mon, 07 Nov 1994 08:49:37 GMT", "", ""}, 304, 0, 0, ""},
      {"modified since", {"", "Sat, 05 Nov 1994 08:49:37 GMT", "", ""}, 200, 0, 1000, ""},
      {"unreadable date", {"", "yesterday", "", ""}, 200, 0, 1000, ""},
      {"range from", {"", "", "bytes=100-", ""}, 206, 100, 900, "bytes 100-999/1000"},
      {"range from to", {"", "", "bytes=100-199", ""}, 206, 100, 100, "bytes 100-199/1000"},
      {"range past the end", {"", "", "bytes=990-5000", ""}, 206, 990, 10, "bytes 990-999/1000"},
      {"last bytes", {"", "", "bytes=-10", ""}, 206, 990, 10, "bytes 990-999/1000"},
      {"more last bytes than the file", {"", "", "bytes=-5000", ""}, 206, 0, 1000, "bytes 0-999/1000"},
      {"unit in capitals", {"", "", "Bytes=0-0", ""}, 206, 0, 1, "bytes 0-0/1000"},
      {"start at the end", {"", "", "bytes=1000-", ""}, 416, 0, 0, "bytes */1000"},
      {"no last bytes", {"", "", "bytes=-0", ""}, 416, 0, 0, "bytes */1000"},
      {"several ranges: whole file", {"", "", "bytes=0-1,5-6", ""}, 200, 0, 1000, ""},
      {"reversed: ignored", {"", "", "bytes=10-5", ""}, 200, 0, 1000, ""},
      {"other unit: ignored", {"", "", "items=0-5", ""}, 200, 0, 1000, ""},
      {"garbage: ignored", {"", "", "bytes=a-b", ""}, 200, 0, 1000, ""},
      {"if-range current tag", {"", "", "bytes=10-", tag}, 206, 10, 990, "bytes 10-999/1000"},
      {"if-range old tag", {"", "", "bytes=10-", "\"old\""}, 200, 0, 1000, ""},
      {"if-range current date", {"", "", "bytes=10-", modified}, 206, 10, 990, "bytes 10-999/1000"},
      {"if-range other date", {"", "", "bytes=10-", "Sat, 05 Nov 1994 08:49:37 GMT"}, 200, 0, 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilePlan plan = PlanFileReply(version, c.conditions);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.offset, c.offset);
    EXPECT_EQ(plan.length, c.length);
    EXPECT_EQ(plan.contentRange, c.contentRange);
  }
  // An empty file has no satisfiable range.
  EXPECT_EQ(PlanFileReply({0, 0, "d"}, {"", "", "bytes=0-", ""}).status, 416u);
}

}  // namespace
