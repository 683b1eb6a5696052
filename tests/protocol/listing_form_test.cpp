// The listing forms on their own: lines, tokens, directory headers, each form's fields read by
// its table and written by the same table, and the names a reader keeps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data/sha256.h"
#include "protocol/extended_listing.h"
#include "protocol/listing_form.h"
#include "protocol/listing_parser.h"
#include "protocol/name_set.h"
#include "protocol/protocol_limits.h"

namespace {

const std::string kHelloMd5 = "5d41402abc4b2a76b9719d911017c592";  // "hello"
const std::string kOther = "0123456789abcdef0123456789abcdef";

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Everything a parser reports, in order: "D name,count;" and "F name,digest[,size];".
struct Recorder : ListingSink {
  std::string events;
  bool OnDirectory(std::string_view name, std::int32_t count) override {
    events += "D" + std::string(name) + "," + std::to_string(count) + ";";
    return true;
  }
  bool OnFile(std::string_view name, std::string_view digest) override {
    events += "F" + std::string(name) + "," + std::string(digest) + ";";
    return true;
  }
  bool OnFileLine(std::string_view name, std::string_view digest,
                  const std::optional<ExtendedFileFields>& fields) override {
    events += "F" + std::string(name) + "," + std::string(digest);
    if (fields) events += "," + std::to_string(fields->size);
    events += ";";
    return true;
  }
};

// The reader on its own: a listing read in two pieces, split anywhere, reads as the whole body
// does; the body cap is the caller's to choose.
TEST(ListingParserTest, AnySplitReadsAlikeAndTheCapIsAParameter) {
  const std::string bodies[] = {
      "dir:base,2\r\na.bin," + kHelloMd5 + "\rb.bin," + kOther + "\r\n",
      "x\ndir:a,1\nb," + kOther + "\n" + Repeat('x', 256) + "\ndir:c,1\nd," + kOther,
      "dir:a,2\nb," + kOther + "\nb," + kOther,
      "dir:a,1\0b,c\r\r\n\n",
  };
  for (const std::string& body : bodies) {
    Recorder whole;
    ListingParser reference(whole);
    reference.Feed(body);
    const bool accepted = reference.Finish();
    for (std::size_t split = 0; split <= body.size(); ++split) {
      SCOPED_TRACE(body + " split at " + std::to_string(split));
      Recorder pieces;
      ListingParser parser(pieces);
      parser.Feed(std::string_view(body).substr(0, split));
      parser.Feed(std::string_view(body).substr(split));
      EXPECT_EQ(parser.Finish(), accepted);
      EXPECT_EQ(parser.Error(), reference.Error());
      EXPECT_EQ(pieces.events, whole.events);
    }
  }

  const std::string body = "dir:base,1\nb," + kOther + "\n";
  for (const std::size_t cap : {body.size() - 1, body.size(), std::size_t{1} << 20}) {
    Recorder recorder;
    ListingLimits limits;
    limits.maxBody = cap;
    ListingParser parser(recorder, limits);
    parser.Feed(body);
    EXPECT_EQ(parser.Finish(), cap >= body.size()) << cap;
    EXPECT_EQ(parser.Error() == ListingError::TooLarge, cap < body.size()) << cap;
  }
}

TEST(NextTokenTest, LimitsAndLineEnds) {
  const char text[] = "ab,cd\r\nef";
  std::size_t position = 0;
  std::string token;
  EXPECT_TRUE(NextToken(9, position, text, ',', token, 128));
  EXPECT_EQ(token, "ab");
  EXPECT_TRUE(NextToken(9, position, text, ',', token, 128));
  EXPECT_EQ(token, "cd");
  EXPECT_EQ(position, 7u);  // CR LF taken as one
  EXPECT_FALSE(NextToken(9, position, text, ',', token, 2));  // "ef" reaches the maximum
  EXPECT_EQ(position, 7u);
  EXPECT_TRUE(NextToken(9, position, text, ',', token, 3));
  EXPECT_FALSE(NextToken(9, position, text, ',', token, 3));  // nothing left
  EXPECT_FALSE(NextToken(9, position, nullptr, ',', token, 3));
}

TEST(ExtendedListing, FileLineFields) {
  const Sha256Digest digest = *Sha256::Of("abc");
  const std::string line = FormatExtendedFileLine("sub/game.bin", "900150983cd24fb0d6963f7d28e17f72", 3, digest);
  EXPECT_EQ(line, "sub/game.bin,900150983cd24fb0d6963f7d28e17f72,3,"
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The longest file line the limits allow stays a readable line.
  EXPECT_LE(FormatExtendedFileLine(std::string(kMaxField, 'n'), std::string(32, 'd'), UINT64_MAX, digest).size(), kMaxLine);

  const auto fields = ReadFileFields(kExtendedForm, line.substr(line.find(",3,") + 1));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->size, 3u);
  EXPECT_EQ(fields->sha256, digest);
  const std::string hex = Sha256ToHex(digest);
  EXPECT_EQ(ReadFileFields(kExtendedForm, "18446744073709551615," + hex)->size, UINT64_MAX);
  const std::string bads[] = {"", "3", "3,", "," + hex, "-3," + hex, "+3," + hex, "03," + hex, " 3," + hex,
                                "18446744073709551616," + hex, "3," + hex.substr(1), "3," + hex + ",x", "3,"
                                + hex + " "};
  for (const std::string& bad : bads) {
    EXPECT_FALSE(ReadFileFields(kExtendedForm, bad)) << bad;
  }
}

// Each form reads a line's fields by its own table: the classic form none, the extended one a size
// and a SHA-256 and nothing after them.
TEST(ListingForms, TheParserReadsEachLinesFieldsByItsFormsTable) {
  const Sha256Digest digest = *Sha256::Of("b");
  const std::string hex = Sha256ToHex(digest);
  const std::string body = "dir:base,4\n" + FormatExtendedFileLine("a", kOther, 5, digest) + "\nb," + kOther +
                           "\nc," + kOther + ",7," + hex + ",more\nd," + kOther + ",8\n";
  const std::pair<const ListingForm*, std::string> rows[] = {
      {&kClassicForm, "Dbase,4;Fa," + kOther + ";Fb," + kOther + ";Fc," + kOther + ";Fd," + kOther + ";"},
      {&kExtendedForm, "Dbase,4;Fa," + kOther + ",5;Fb," + kOther + ";Fc," + kOther + ";Fd," + kOther + ";"},
  };
  for (const auto& [form, events] : rows) {
    Recorder recorder;
    ListingParser parser(recorder, {}, *form);
    parser.Feed(body);
    EXPECT_TRUE(parser.Finish());
    EXPECT_EQ(recorder.events, events);
  }
}

// A form that takes named fields reads those of its table and skips names it does not know, so a
// field can be added without a new capability value; the core reads any such table.
TEST(ListingForms, AFormWithNamedFieldsSkipsTheNamesItDoesNotKnow) {
  static constexpr FileField kSizeOnly[] = {
      {"size",
       [](std::string_view text, ExtendedFileFields& fields) {
         const auto size = ParseDecimalU64(text);
         if (size) fields.size = *size;
         return size.has_value();
       },
       [](const ExtendedFileFields& fields, std::string& text) {
         text += std::to_string(fields.size);
         return true;
       }},
  };
  const ListingForm open{"open", 9, {}, true, kSizeOnly};
  EXPECT_EQ(FileLine(open, "a", kOther, {12, {}}), "a," + kOther + ",size=12");
  const std::pair<std::string, std::optional<std::uint64_t>> rows[] = {
      {"size=12", 12},
      {"later=x,size=12", 12},
      {"size=12,later=", 12},
      {"size=x", std::nullopt},  // a known field must read
      {"size", std::nullopt},    // every field is NAME=VALUE
  };
  for (const auto& [rest, size] : rows) {
    const auto fields = ReadFileFields(open, rest);
    EXPECT_EQ(fields ? std::optional(fields->size) : std::nullopt, size) << rest;
  }
}

// What the writer writes, the parser reads back line for line in the same form.
TEST(ListingForms, TheWriterWritesWhatTheParserReads) {
  for (const ListingForm* form : {&kClassicForm, &kExtendedForm}) {
    ListingWriter writer(*form);
    writer.Directory("base", 2);
    writer.File("a.bin", kHelloMd5, {5, *Sha256::Of("hello")});
    writer.File("sub/b.bin", kOther, {1, *Sha256::Of("b")});
    writer.Directory("", 1);
    writer.File("c", kOther, {0, *Sha256::Of("")});
    const std::string body = writer.Take();
    Recorder recorder;
    ListingParser parser(recorder, {}, *form);
    parser.Feed(body);
    ASSERT_TRUE(parser.Finish()) << body;
    // The classic form carries no fields; the extended one carries each file's size.
    const auto size = [form](const char* text) { return form == &kClassicForm ? std::string() : std::string(",") + text; };
    EXPECT_EQ(recorder.events, "Dbase,2;Fa.bin," + kHelloMd5 + size("5") + ";Fsub/b.bin," + kOther + size("1") +
                                   ";D,1;Fc," + kOther + size("0") + ";");
  }
  EXPECT_EQ(DirectoryHeader("base", 12), "dir:base,12");
  for (const char* line : {"dir:x", "DIR:x", "Dir:", "dir:,1"}) {
    EXPECT_EQ(HasDirectoryPrefix(line), std::string_view(line).size() > 4) << line;
  }
  EXPECT_FALSE(HasDirectoryPrefix(" dir:x"));
}

}  // namespace

// Names that share a hash (here all of them) are still told apart by their bytes, across blocks
// and past a block's size.
TEST(NameSetTest, NamesSharingAHashStayDistinct) {
  NameSet set;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("dir/" + std::string(static_cast<std::size_t>(i) * 7, 'x') + std::to_string(i));
  names.push_back(std::string(70000, 'y'));
  for (const std::string& name : names) {
    const auto same = [&](std::string_view known) { return known == name; };
    ASSERT_FALSE(set.Find(42, same)) << name.size();
    const std::uint32_t index = set.Add(name, 42);
    EXPECT_EQ(set.Name(index), name);
    EXPECT_EQ(set.Find(42, same), index);
  }
  EXPECT_EQ(set.Size(), names.size());
  for (std::uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(set.Name(i), names[i]);
  EXPECT_FALSE(set.Find(42, [](std::string_view known) { return known == "dir/0x"; }));
  set.Clear();
  EXPECT_FALSE(set.Find(42, [&](std::string_view known) { return known == names.front(); }));
}
