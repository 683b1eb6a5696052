// The answer to a file request from its conditional and range headers.
#include "server/file_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// HttpDate and ParseHttpDate are inverses on seconds since the epoch, in the form "Day, DD Mon
// YYYY HH:MM:SS GMT".
TEST(FileReply, DatesRoundTripInTheHttpForm) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate(HttpDate(1700000000)), 1700000000);
  // Only that form parses: the RFC 850 and asctime forms, another zone name, an unknown month, a
  // non-digit day and the empty string all give no value.
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 0x Nov 1994 08:49:37 GMT"})
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
}

// The cases fill the FileConditions fields, in order, with an entity-tag list, a date, a Range
// value and an If-Range value; a tag list that is present decides alone, so a date beside a
// non-matching tag still gets 200.
TEST(FileReply, AnswersEachCombinationOfHeaders) {
  // Tags are compared in double quotes, and a W/ weak form inside a list still matches.
  const FileVersion version{1000, 784111777, "0123456789abcdef0123456789abcdef"};
  const std::string tag = "\"0123456789abcdef0123456789abcdef\"";
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  // 304 and 416 replies plan zero bytes, and only 206 and 416 carry a Content-Range.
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
      {"several ranges close together: one piece", {"", "", "bytes=0-1,5-6", ""}, 206, 0, 7, "bytes 0-6/1000"},
      {"reversed: ignored", {"", "", "bytes=10-5", ""}, 200, 0, 1000, ""},
      {"other unit: ignored", {"", "", "items=0-5", ""}, 200, 0, 1000, ""},
      {"garbage: ignored", {"", "", "bytes=a-b", ""}, 200, 0, 1000, ""},
      {"if-range current tag", {"", "", "bytes=10-", tag}, 206, 10, 990, "bytes 10-999/1000"},
      {"if-range old tag", {"", "", "bytes=10-", "\"old\""}, 200, 0, 1000, ""},
      {"if-range current date", {"", "", "bytes=10-", modified}, 206, 10, 990, "bytes 10-999/1000"},
      {"if-range other date", {"", "", "bytes=10-", "Sat, 05 Nov 1994 08:49:37 GMT"}, 200, 0, 1000, ""},
  };
  // A date gives 304 when the file's time is at or before it, and an unreadable date is ignored;
  // If-Range keeps the range only for the current tag or the file's own time.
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

// Several ranges: a part each, nearby ones joined, and never more bytes than the file holds.
TEST(FileReply, AnswersSeveralRangesWithPartsThatNeverCostMoreThanTheFile) {
  const FileVersion version{1000, 784111777, "0123456789abcdef0123456789abcdef"};
  // As many ranges as clients ask for, each 15 bytes apart: close enough to join into one piece.
  std::string many = "bytes=";
  // Single-byte ranges at 0, 15, 30 and on; the expected "bytes 0-945/1000" puts the last at 63 ×
  // 15, so the cap is 64, and the 14-byte gaps join them all into one piece.
  for (std::uint64_t i = 0; i < kMaxRequestRanges; ++i)
    many += (i ? "," : "") + std::to_string(i * 15) + "-" + std::to_string(i * 15);
  // One range over the cap voids the header, so the whole file goes out although 999-999 alone is
  // satisfiable.
  const std::string tooMany = many + ",999-999";
  struct Case {
    const char* name;
    std::string range;
    unsigned status;
    std::vector<ByteRange> parts;  // of a multipart reply
    const char* contentRange;      // of a reply in one piece
  };
  // Parts keep the requested order and resolved suffixes; empty elements are skipped, overlaps in
  // ascending order and repeats merge, unsatisfiable ranges drop out, and one broken or reversed
  // element, or overlap out of order, sends the whole file.
  const Case cases[] = {
      {"far apart", "bytes=0-99,500-599,900-", 206, {{0, 99}, {500, 599}, {900, 999}}, ""},
      {"the order asked for", "bytes=500-599,0-99", 206, {{500, 599}, {0, 99}}, ""},
      {"last bytes among others", "bytes=0-99,-100", 206, {{0, 99}, {900, 999}}, ""},
      {"empty elements", "bytes=0-99, ,500-599,", 206, {{0, 99}, {500, 599}}, ""},
      {"close: one piece", "bytes=0-99,200-299", 206, {}, "bytes 0-299/1000"},
      {"overlapping in order: one piece", "bytes=0-499,100-199,400-599", 206, {}, "bytes 0-599/1000"},
      {"the same range again: one piece", "bytes=10-19,10-19,10-19", 206, {}, "bytes 10-19/1000"},
      {"one satisfiable", "bytes=0-99,5000-6000", 206, {}, "bytes 0-99/1000"},
      {"none satisfiable", "bytes=1000-,2000-3000", 416, {}, "bytes */1000"},
      {"overlapping out of order: the whole file", "bytes=500-999,0-999", 200, {}, ""},
      {"as many as clients ask", many, 206, {}, "bytes 0-945/1000"},
      {"more than clients ask: the whole file", tooMany, 200, {}, ""},
      {"one element broken: the whole file", "bytes=0-99,x", 200, {}, ""},
      {"one element reversed: the whole file", "bytes=0-99,600-500", 200, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilePlan plan = PlanFileReply(version, {"", "", c.range, ""});
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.parts, c.parts);
    EXPECT_EQ(plan.contentRange, c.contentRange);
    // Summed part lengths must equal the planned length, and no plan may exceed the 1000-byte
    // file.
    std::uint64_t bytes = 0;
    for (const ByteRange& part : plan.parts) bytes += part.Length();
    if (!plan.parts.empty()) {
      EXPECT_EQ(plan.length, bytes);
    }
    EXPECT_LE(plan.length, version.size);
  }
  // Kept apart by more than the joining distance, every range is a part of its own.
  std::string apart = "bytes=";
  std::vector<ByteRange> expected;
  // Ranges 0-9, 200-209 up to 800-809 leave 190-byte gaps, wider than the joining distance, while
  // 0-99,200-299 above, a 100-byte gap, was joined.
  for (std::uint64_t i = 0; i < 5; ++i) {
    apart += (i ? "," : "") + std::to_string(i * 200) + "-" + std::to_string(i * 200 + 9);
    expected.push_back({i * 200, i * 200 + 9});
  }
  EXPECT_EQ(PlanFileReply(version, {"", "", apart, ""}).parts, expected);
}

// A pack has an entity tag and no time: conditions on a date are not met, a range of another
// version gets the whole, and one of this version its parts.
TEST(FileReply, AResourceWithoutATimeAnswersByItsTagAlone) {
  // With no time a date never matches: If-Modified-Since gives 200 and a date in If-Range drops
  // the range, while the tag alone still gives 304 or keeps the parts.
  const FileVersion pack{1000, std::nullopt, "abc"};
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_EQ(PlanFileReply(pack, {"", modified, "", ""}).status, 200u);
  EXPECT_EQ(PlanFileReply(pack, {"\"abc\"", "", "", ""}).status, 304u);
  EXPECT_EQ(PlanFileReply(pack, {"", "", "bytes=0-9,500-509", modified}).status, 200u);
  EXPECT_EQ(PlanFileReply(pack, {"", "", "bytes=0-9,500-509", "\"other\""}).status, 200u);
  const FilePlan parts = PlanFileReply(pack, {"", "", "bytes=0-9,500-509", "\"abc\""});
  EXPECT_EQ(parts.status, 206u);
  EXPECT_EQ(parts.parts, (std::vector<ByteRange>{{0, 9}, {500, 509}}));
}

}  // namespace
