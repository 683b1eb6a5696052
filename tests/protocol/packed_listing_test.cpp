// The open listing form (listing=3) and its pack line, the pack request, and byte ranges on the
// wire: the Range header, Content-Range and multipart/byteranges bodies read by their lengths.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data/sha256.h"
#include "protocol/extended_listing.h"
#include "protocol/listing_parser.h"
#include "protocol/multipart_ranges.h"
#include "protocol/packed_listing.h"
#include "protocol/query_encoding.h"

namespace {

// The digest that FileLine writes second on each file line; ReadFileFields is only ever given the
// text that follows it.
const std::string kMd5 = "5d41402abc4b2a76b9719d911017c592";
// The hex SHA-256 of "hello", the 64-digit value every field list below carries right after its
// size.
const std::string kSha = Sha256ToHex(*Sha256::Of("hello"));

// Each case is the text after a line's name and digest: read says whether the packed form accepts
// it, and pack is the packOffset it must then hold, nullopt when no pack field is present.
TEST(PackedForm, ReadsTheExtendedFieldsAndTheNamedOnesItKnows) {
  const std::string extended = "5," + kSha;
  struct Case {
    std::string rest;
    bool read;
    std::optional<std::uint64_t> pack;
  };
  const Case cases[] = {
      {extended, true, std::nullopt},                 // a listing=2 line is a line of this form
      {extended + ",pack=0", true, 0},
      {extended + ",pack=1048576", true, 1048576},
      {extended + ",zz=abc,pack=7", true, 7},         // a later field is skipped wherever it stands
      {extended + ",map=" + kSha + ",pack=7", true, 7},
      {extended + ",map=abc", false, std::nullopt},  // a map digest is 64 hex digits
      {extended + ",pack=7,later=x", true, 7},
      {extended + ",pack=", false, std::nullopt},     // a known field that breaks its form voids the line
      {extended + ",pack=07", false, std::nullopt},
      {extended + ",pack=-1", false, std::nullopt},
      {extended + ",pack=18446744073709551616", false, std::nullopt},
      {extended + ",noequals", false, std::nullopt},
      {"5", false, std::nullopt},                     // the extended fields are not optional
  };
  // Every accepted case starts with the extended fields, so its size is always 5 and only the pack
  // offset varies.
  for (const Case& c : cases) {
    const std::optional<ExtendedFileFields> fields = ReadFileFields(kPackedForm, c.rest);
    ASSERT_EQ(fields.has_value(), c.read) << c.rest;
    // A refused line has no fields, so only accepted cases go on to the size and offset checks.
    if (!fields) continue;
    EXPECT_EQ(fields->size, 5u) << c.rest;
    EXPECT_EQ(fields->packOffset, c.pack) << c.rest;
  }
  // The extended form itself still voids a line with anything after its SHA-256.
  EXPECT_FALSE(ReadFileFields(kExtendedForm, extended + ",pack=0"));
}

// The packed form writes the extended fields bare and adds each named field only when it is set,
// pack before map.
TEST(PackedForm, WritesWhatItReadsAndItsLongestLineFits) {
  ExtendedFileFields fields{5, *Sha256::Of("hello")};
  EXPECT_EQ(FileLine(kPackedForm, "a.txt", kMd5, fields), "a.txt," + kMd5 + ",5," + kSha);
  fields.packOffset = 123;
  EXPECT_EQ(FileLine(kPackedForm, "a.txt", kMd5, fields), "a.txt," + kMd5 + ",5," + kSha + ",pack=123");
  // Copying sha256 into mapSha256 adds a map field, and reading that line back yields the same map
  // digest.
  fields.mapSha256 = fields.sha256;
  EXPECT_EQ(FileLine(kPackedForm, "a.txt", kMd5, fields), "a.txt," + kMd5 + ",5," + kSha + ",pack=123,map=" + kSha);
  EXPECT_EQ(ReadFileFields(kPackedForm, "5," + kSha + ",pack=123,map=" + kSha)->mapSha256, fields.sha256);
  // A 127-byte name with every field at its widest stays within the form's line limit.
  fields.size = ~0ull;
  fields.packOffset = ~0ull;
  fields.mapSha256 = fields.sha256;
  EXPECT_LE(FileLine(kPackedForm, std::string(127, 'n'), kMd5, fields).size() + 70, kMaxOpenFormLine);
  // The form's capability value is what a client sends as listing=3, and ListingFormAskedFor maps
  // "3" and "2" to the packed and extended forms.
  EXPECT_EQ(kPackedForm.capability, 3u);
  EXPECT_EQ(&ListingFormAskedFor("3"), &kPackedForm);
  EXPECT_EQ(&ListingFormAskedFor("2"), &kExtendedForm);
}

// A pack line is "pack:" then an id, a comma and a decimal size.
TEST(PackedForm, PackLinesNameAPlainIdAndASize) {
  EXPECT_EQ(FormatPackLine({"r17~ab12", 42}), "pack:r17~ab12,42");
  EXPECT_EQ(ParsePackLine("pack:r17~ab12,42"), (PackLine{"r17~ab12", 42}));
  // A one-character id and a zero size are both accepted.
  EXPECT_EQ(ParsePackLine("pack:0,0"), (PackLine{"0", 0}));
  // Refused: an empty id, a missing comma or size, a negative size, a slash, "..", a space, a
  // capitalised prefix, a percent escape, a 64-character id and a directory header.
  for (const std::string& bad : std::vector<std::string>{"pack:,1", "pack:a", "pack:a,", "pack:a,-1", "pack:a/b,1", "pack:..,1",
                                "pack:a b,1", "Pack:a,1", "pack:a%2F,1", "pack:" + std::string(64, 'a') + ",1",
                                "dir:a,1"}) {
    EXPECT_FALSE(ParsePackLine(bad)) << bad;
  }
}

// The parser hands the lines before the first header to its sink, and a refusal refuses the body.
struct LeadingLines : ListingSink {
  // Each line the parser passed to OnLeadingLine, in order.
  std::vector<std::string> lines;
  // When set, OnLeadingLine returns false after recording the line.
  bool refuse = false;
  bool OnDirectory(std::string_view, std::int32_t) override { return true; }
  bool OnFile(std::string_view, std::string_view) override { return true; }
  bool OnLeadingLine(std::string_view line) override {
    lines.emplace_back(line);
    return !refuse;
  }
};

// The leading lines reach the sink without their line ends, CR LF and LF alike, and the file
// line's pack=0 is read under kPackedForm.
TEST(PackedForm, TheParserShowsTheLinesBeforeTheFirstHeader) {
  const std::string body = "pack:p1,5\r\nnote\ndir:base,1\n" + std::string("a,") + kMd5 + ",5," + kSha + ",pack=0\n";
  LeadingLines sink;
  ListingParser parser(sink, {1 << 20, kMaxOpenFormLine}, kPackedForm);
  ASSERT_TRUE(parser.Feed(body));
  ASSERT_TRUE(parser.Finish());
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"pack:p1,5", "note"}));

  LeadingLines refusing;
  refusing.refuse = true;
  ListingParser refused(refusing, {1 << 20, kMaxOpenFormLine}, kPackedForm);
  // Feed's result is not checked here; Finish reports the sink's refusal as ListingError::Refused.
  refused.Feed(body);
  EXPECT_FALSE(refused.Finish());
  EXPECT_EQ(refused.Error(), ListingError::Refused);
}

// The space in the game name is sent as %20, while "~" in the pack id goes as it is.
TEST(PackRequest, IsItsOwnFormOfTheScriptsQuery) {
  const std::string target = PackRequestTarget("Alpha Beta", "Win64", "r1~ab");
  EXPECT_EQ(target, "/web/update.php?get=pack&game=Alpha%20Beta&platform=Win64&pack=r1~ab");
  struct Case {
    std::vector<std::pair<std::string, std::string>> parameters;
    ScriptRequest::Kind kind;
  };
  // A pack request needs game, platform and a plain pack id with get=pack; dropping any of them, a
  // path in the id, or get=1 makes it Malformed.
  const Case cases[] = {
      {{{"get", "pack"}, {"game", "G"}, {"platform", "Linux"}, {"pack", "p1"}}, ScriptRequest::Kind::Pack},
      {{{"get", "pack"}, {"game", "G"}, {"platform", "Linux"}}, ScriptRequest::Kind::Malformed},
      {{{"get", "pack"}, {"game", "G"}, {"platform", "Linux"}, {"pack", "../x"}}, ScriptRequest::Kind::Malformed},
      {{{"get", "pack"}, {"game", "G"}, {"pack", "p1"}}, ScriptRequest::Kind::Malformed},
      {{{"get", "1"}, {"game", "G"}, {"platform", "Linux"}, {"pack", "p1"}}, ScriptRequest::Kind::Malformed},
  };
  for (const Case& c : cases) {
    ScriptQuery parameters;
    for (const auto& [name, value] : c.parameters) parameters.Add(name, value);
    const ScriptRequest request = parameters.Request();
    EXPECT_EQ(request.kind, c.kind);
    // Only a request read as Pack carries an id to check.
    if (request.kind == ScriptRequest::Kind::Pack) {
      EXPECT_EQ(request.packId, "p1");
    }
  }
}

// Ranges are inclusive at both ends, so {200, 200} is the single byte written "200-200".
TEST(ByteRanges, RangeAndContentRangeHeaders) {
  const std::vector<ByteRange> ranges{{0, 99}, {200, 200}};
  EXPECT_EQ(RangeHeaderValue(ranges), "bytes=0-99,200-200");
  EXPECT_EQ(ParseContentRange("bytes 0-99/1000"), (ContentRange{{0, 99}, 1000}));
  // Leading and repeated spaces and the unit's case are accepted, and a "*" total reads as an
  // unknown total (nullopt).
  EXPECT_EQ(ParseContentRange(" Bytes  5-5/*"), (ContentRange{{5, 5}, std::nullopt}));
  EXPECT_EQ(FormatContentRange({{5, 9}, 10}), "bytes 5-9/10");
  for (const char* bad : {"bytes 10-4/20", "bytes 0-9/9", "bytes 0-9", "bytes=0-9/10", "items 0-9/10",
                          "bytes -9/10", "bytes 0-/10", "bytes 01-9/10", "bytes 0-9/1x", "bytes */10"}) {
    EXPECT_FALSE(ParseContentRange(bad)) << bad;
  }
  EXPECT_EQ(MultipartBoundary("multipart/byteranges; boundary=00000000000000000001"), "00000000000000000001");
  // Parameter names and the media type match without regard to case, and a quoted boundary keeps
  // its spaces and quotes.
  EXPECT_EQ(MultipartBoundary("Multipart/ByteRanges;charset=x; Boundary=\"a b'c\""), "a b'c");
  EXPECT_FALSE(MultipartBoundary("multipart/mixed; boundary=x"));
  EXPECT_FALSE(MultipartBoundary("multipart/byteranges"));
  // An unbalanced quote and a 71-character boundary are refused.
  EXPECT_FALSE(MultipartBoundary("multipart/byteranges; boundary=a\"b"));
  EXPECT_FALSE(MultipartBoundary("multipart/byteranges; boundary=" + std::string(71, 'a')));
}

// Everything a multipart reader reports, as text: "[first-last/total]bytes|".
struct PartRecorder : MultipartSink {
  std::string seen;
  // Index of the part whose OnPart returns false; -1 never matches because parts starts at 0 and
  // only grows.
  int stopAtPart = -1;
  int parts = 0;
  bool OnPart(const ContentRange& range) override {
    // parts is compared before it is incremented, so stopAtPart 0 refuses the very first part.
    if (parts++ == stopAtPart) return false;
    seen += "[" + std::to_string(range.range.first) + "-" + std::to_string(range.range.last) + "/" +
            (range.total ? std::to_string(*range.total) : "*") + "]";
    return true;
  }
  bool OnPartData(std::string_view bytes) override {
    seen.append(bytes);
    return true;
  }
  bool OnPartEnd() override {
    seen += "|";
    return true;
  }
};

// Each part's head is followed directly by its raw bytes, and the close delimiter ends the body.
std::string Body(const std::string& boundary, const std::vector<std::pair<ContentRange, std::string>>& parts) {
  std::string body;
  for (const auto& [range, bytes] : parts) body += MultipartPartHead(boundary, "application/octet-stream", range) + bytes;
  return body + MultipartClose(boundary);
}

TEST(MultipartRanges, ReadsEveryPartByItsLengthHoweverTheBodyIsSplit) {
  // The boundary is a plain counter that the file bytes contain, as nginx's is.
  const std::string boundary = "00000000000000000042";
  // The first part's data contains a line that looks exactly like a delimiter, so only the
  // Content-Range length ends the part. It is 2+2+2+20+2+2 = 30 bytes, giving the range 0-29/100.
  const std::string first = "ab\r\n--" + boundary + "\r\ncd";
  const std::string body = Body(boundary, {{{{0, first.size() - 1}, 100}, first}, {{{90, 99}, 100}, "0123456789"}});
  const std::string expected = "[0-" + std::to_string(first.size() - 1) + "/100]" + first + "|[90-99/100]0123456789|";
  // Every split point is tried, from 0 to body.size(), including splits inside heads, delimiters
  // and data.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    PartRecorder sink;
    MultipartRangesReader reader(boundary, sink);
    ASSERT_TRUE(reader.Feed(std::string_view(body).substr(0, split))) << split;
    ASSERT_TRUE(reader.Feed(std::string_view(body).substr(split))) << split;
    ASSERT_TRUE(reader.Finish()) << split;
    EXPECT_EQ(sink.seen, expected) << split;
  }
  // What follows the closing delimiter is an epilogue, and a preamble before the first is skipped.
  PartRecorder sink;
  MultipartRangesReader reader(boundary, sink);
  // Dropping the body's first two bytes, its leading CR LF, lets the preamble's own CR LF take
  // their place; the delimiter-like text in the epilogue yields no further part.
  EXPECT_TRUE(reader.Feed("a preamble\r\n" + body.substr(2) + "epilogue --" + boundary + "\r\n"));
  EXPECT_TRUE(reader.Closed());
  EXPECT_EQ(sink.seen, expected);
}

TEST(MultipartRanges, RefusesBodiesThatBreakTheForm) {
  const std::string b = "sep";
  const std::string good = Body(b, {{{{0, 2}, 10}, "abc"}});
  struct Case {
    std::string name;
    std::string body;
    MultipartError error;
  };
  // A Content-Range that is present but does not parse, or appears twice, counts as NoRange; data
  // whose length differs from its range counts as Malformed.
  const Case cases[] = {
      {"no content range", "\r\n--sep\r\nContent-Type: x\r\n\r\nabc\r\n--sep--\r\n", MultipartError::NoRange},
      {"bad content range", "\r\n--sep\r\nContent-Range: bytes 3-2/10\r\n\r\nabc\r\n--sep--\r\n", MultipartError::NoRange},
      {"two content ranges",
       "\r\n--sep\r\nContent-Range: bytes 0-2/10\r\nContent-Range: bytes 0-2/10\r\n\r\nabc\r\n--sep--\r\n",
       MultipartError::NoRange},
      {"part longer than its range", "\r\n--sep\r\nContent-Range: bytes 0-1/10\r\n\r\nabc\r\n--sep--\r\n",
       MultipartError::Malformed},
      {"part shorter than its range", "\r\n--sep\r\nContent-Range: bytes 0-3/10\r\n\r\nabc\r\n--sep--\r\n",
       MultipartError::Malformed},
      {"header without colon", "\r\n--sep\r\nContent-Range bytes 0-2/10\r\n\r\nabc\r\n--sep--\r\n",
       MultipartError::Malformed},
      {"text after a boundary", "\r\n--sep x\r\nContent-Range: bytes 0-2/10\r\n\r\nabc\r\n--sep--\r\n",
       MultipartError::Malformed},
      {"endless preamble", std::string(2000, 'x'), MultipartError::TooLong},
      {"endless headers", "\r\n--sep\r\nX: " + std::string(5000, 'y'), MultipartError::TooLong},
      {"cut in a part", good.substr(0, good.find("abc") + 2), MultipartError::Unfinished},
      {"no closing delimiter", good.substr(0, good.size() - 8), MultipartError::Unfinished},
      {"empty", "", MultipartError::Unfinished},
  };
  for (const Case& c : cases) {
    PartRecorder sink;
    MultipartRangesReader reader(b, sink);
    // Feed's result is ignored; each case is judged by Finish and the error it leaves.
    reader.Feed(c.body);
    EXPECT_FALSE(reader.Finish()) << c.name;
    EXPECT_EQ(reader.Error(), c.error) << c.name;
  }
  PartRecorder stopping;
  stopping.stopAtPart = 0;
  MultipartRangesReader reader(b, stopping);
  // A sink that stops at a part makes Feed itself fail, with the error Stopped.
  EXPECT_FALSE(reader.Feed(good));
  EXPECT_EQ(reader.Error(), MultipartError::Stopped);
}

}  // namespace
