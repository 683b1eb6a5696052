// The digest record kept between runs: what it holds survives a round trip, anything damaged or
// foreign counts as no record, and a recorded digest answers only for a file whose identity is
// unchanged.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data/md5.h"
#include "engine/digest_cache.h"
#include "engine/digest_record.h"
#include "engine/md5_value.h"
#include "tests/support/digest_fixtures.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

using testsupport::Md5Of;

namespace {

const std::wstring kRecord = L"digests.dat";
const std::wstring kTemp = L"digests.new";

DigestRecordEntries Sample() {
  DigestRecordEntries entries;
  entries["Game.exe"] = {{1, 2, 3, 1700000000123456789, 1700000000987654321}, Md5Value::FromText(Md5Of("a"))};
  entries["maps/with space.map"] = {{18446744073709551615ull, 0, 0, -5, 0}, Md5Value::FromText(Md5Of("b"))};
  entries["z"] = {{7, 8, 9, 10, 11}, Md5Value::FromText(Md5Of("c"))};
  return entries;
}

TEST(DigestRecord, ReadsBackWhatWasWritten) {
  DigestRecordEntries read;
  ASSERT_TRUE(DecodeDigestRecord(EncodeDigestRecord(Sample()), read));
  EXPECT_EQ(read, Sample());
  ASSERT_TRUE(DecodeDigestRecord(EncodeDigestRecord({}), read));
  EXPECT_TRUE(read.empty());
}

// The record is read a piece at a time; however its bytes fall into pieces, the entries are the
// same and come in name order.
TEST(DigestRecord, ReadInPiecesOfAnySizeGivesTheSameEntries) {
  const std::string bytes = EncodeDigestRecord(Sample());
  for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
    SCOPED_TRACE(piece);
    std::vector<std::string> names;
    DigestRecordEntries read;
    DigestRecordReader reader([&](std::string_view name, const RecordedDigest& entry) {
      names.emplace_back(name);
      read[std::string(name)] = entry;
    });
    for (std::size_t at = 0; at < bytes.size(); at += piece) ASSERT_TRUE(reader.Feed(std::string_view(bytes).substr(at, piece)));
    EXPECT_TRUE(reader.Finish());
    EXPECT_EQ(read, Sample());
    EXPECT_EQ(names, (std::vector<std::string>{"Game.exe", "maps/with space.map", "z"}));
  }
}

TEST(DigestRecord, DamagedOrForeignRecordsHoldNothing) {
  const std::string good = EncodeDigestRecord(Sample());
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"garbage", std::string("\x7f" "ELF\0\0\1garbage\n", 15)},
      {"foreign text", "game=Alpha\ngame_exe=Game.exe\n"},
      {"another version", "kestrune digest record 2\n" + good.substr(good.find('\n') + 1)},
      {"byte changed inside", [&] { std::string s = good; s[40] ^= 1; return s; }()},
      {"trailing bytes", good + "x\n"},
      {"line added before the end", [&] {
         std::string s = good;
         s.insert(s.rfind("end "), std::string(32, '0') + " 1 2 3 4 5 extra\n");
         return s;
       }()},
      // Names out of order or twice, with a closing line that matches: not written by us.
      {"names out of order", [] {
         const std::string body = std::string("kestrune digest record 1\n") + Md5Of("b") + " 1 2 3 4 5 b\n" + Md5Of("a") +
                                  " 1 2 3 4 5 a\n";
         return body + "end 2 " + Md5Of(body) + "\n";
       }()},
      {"the same name twice", [] {
         const std::string body = std::string("kestrune digest record 1\n") + Md5Of("a") + " 1 2 3 4 5 a\n" + Md5Of("b") +
                                  " 1 2 3 4 5 a\n";
         return body + "end 2 " + Md5Of(body) + "\n";
       }()},
      {"a line end missing after the closing line", good.substr(0, good.size() - 1)},
  };
  // Every cut of the record, as a full disk or a crash without the rename's ordering would leave.
  for (std::size_t length = 0; length < good.size(); ++length) cases.push_back({"cut at " + std::to_string(length), good.substr(0, length)});

  for (const auto& [title, bytes] : cases) {
    SCOPED_TRACE(title);
    DigestRecordEntries read = Sample();
    EXPECT_FALSE(DecodeDigestRecord(bytes, read));
    EXPECT_TRUE(read.empty());
  }
}

class DigestCacheRecord : public testing::Test {
 protected:
  // Past the file system clock's resolution, so that the record is newer than every file before it.
  static void LetTheClockMove() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
  static FileIdentity IdentityOf(const std::string& name) {
    FileIdentity identity;
    EXPECT_TRUE(GetFileIdentity(fs::path(name).wstring(), identity));
    return identity;
  }
  // A record claiming `digest` for the file as it is now.
  static void RecordClaim(const std::string& name, const std::string& digest) {
    LetTheClockMove();
    DigestRecordEntries entries;
    entries[name] = {IdentityOf(name), Md5Value::FromText(digest)};
    ASSERT_TRUE(WriteFileAtomically(kTemp, kRecord, EncodeDigestRecord(entries)));
  }

  TempFolder folder;
  CurrentFolder inFolder{folder.path()};
  const std::string content = Pattern(5000, 1);
  const std::string claimed = Md5Of("what the record claims");
};

TEST_F(DigestCacheRecord, RecordedDigestAnswersWithoutReadingTheFile) {
  WriteFile("a.pak", content);
  RecordClaim("a.pak", claimed);
  DigestCache cache;
  cache.LoadRecord(kRecord);
  // The claim is not the file's digest: only the record can have answered.
  EXPECT_EQ(cache.Get("a.pak"), claimed);
}

TEST_F(DigestCacheRecord, ChangedFileIsDigestedAgain) {
  struct Case {
    const char* title;
    void (*change)(const std::string& bytes);
  };
  const Case cases[] = {
      {"same size, new modification time", [](const std::string& bytes) { WriteFile("a.pak", bytes); }},
      {"same size, modification time put back",
       [](const std::string& bytes) {
         const auto written = fs::last_write_time("a.pak");
         WriteFile("a.pak", bytes);
         fs::last_write_time("a.pak", written);
       }},
      {"replaced by another file",
       [](const std::string& bytes) {
         WriteFile("other", bytes);
         fs::rename("other", "a.pak");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    WriteFile("a.pak", content);
    RecordClaim("a.pak", claimed);
    DigestCache cache;
    cache.LoadRecord(kRecord);
    LetTheClockMove();
    const std::string changed = Pattern(5000, 2);
    c.change(changed);
    EXPECT_EQ(cache.Get("a.pak"), Md5Of(changed));
  }
}

TEST_F(DigestCacheRecord, EntryNoOlderThanTheRecordIsNotTrusted) {
  WriteFile("a.pak", content);
  RecordClaim("a.pak", claimed);
  // As if the record had been written in the same clock tick as the file's last change.
  fs::last_write_time(fs::path(kRecord), fs::last_write_time("a.pak") - std::chrono::seconds(1));
  DigestCache cache;
  cache.LoadRecord(kRecord);
  EXPECT_EQ(cache.Get("a.pak"), Md5Of(content));
}

TEST_F(DigestCacheRecord, DamagedRecordMeansEveryFileIsDigested) {
  WriteFile("a.pak", content);
  RecordClaim("a.pak", claimed);
  std::string bytes = ReadFile(fs::path(kRecord));
  WriteFile(fs::path(kRecord), bytes.substr(0, bytes.size() - 3));
  DigestCache cache;
  cache.LoadRecord(kRecord);
  EXPECT_EQ(cache.Get("a.pak"), Md5Of(content));
}

TEST_F(DigestCacheRecord, SavedRecordServesTheNextRunAndIsRewrittenOnlyAfterAChange) {
  WriteFile("a.pak", content);
  WriteFile("b.pak", "b");
  LetTheClockMove();
  {
    DigestCache cache;
    cache.LoadRecord(kRecord);  // none yet
    EXPECT_EQ(cache.Get("a.pak"), Md5Of(content));
    EXPECT_EQ(cache.Get("b.pak"), Md5Of("b"));
    cache.Remember("a.pak", claimed);  // as a download's streamed digest would be
    WriteFile("b.pak", "B");           // changed after its digest was taken: not recorded
    ASSERT_TRUE(cache.SaveRecord(kRecord, kTemp));
  }
  EXPECT_FALSE(fs::exists(fs::path(kTemp)));
  const FileIdentity saved = IdentityOf("digests.dat");
  LetTheClockMove();
  {
    DigestCache cache;
    cache.LoadRecord(kRecord);
    EXPECT_EQ(cache.Get("a.pak"), claimed);
    EXPECT_EQ(cache.Get("b.pak"), Md5Of("B"));
    ASSERT_TRUE(cache.SaveRecord(kRecord, kTemp));
  }
  const FileIdentity resaved = IdentityOf("digests.dat");
  EXPECT_FALSE(resaved == saved);  // b.pak was learnt anew
  LetTheClockMove();
  {
    DigestCache cache;
    cache.LoadRecord(kRecord);
    EXPECT_EQ(cache.Get("a.pak"), claimed);
    EXPECT_EQ(cache.Get("b.pak"), Md5Of("B"));
    ASSERT_TRUE(cache.SaveRecord(kRecord, kTemp));
  }
  EXPECT_TRUE(IdentityOf("digests.dat") == resaved);  // nothing new: not written
}

// A record that cannot be written loses nothing the run learnt: a later save writes all of it.
TEST_F(DigestCacheRecord, ARecordThatCouldNotBeWrittenIsWrittenWholeLater) {
  WriteFile("a.pak", content);
  WriteFile("b.pak", "b");
  LetTheClockMove();
  DigestCache cache;
  cache.LoadRecord(kRecord);
  EXPECT_EQ(cache.Get("a.pak"), Md5Of(content));
  // A folder that does not exist: the temporary file cannot be made.
  EXPECT_FALSE(cache.SaveRecord(L"missing-folder/digests.dat", L"missing-folder/digests.new"));
  EXPECT_EQ(cache.Get("b.pak"), Md5Of("b"));
  ASSERT_TRUE(cache.SaveRecord(kRecord, kTemp));
  DigestRecordEntries read;
  ASSERT_TRUE(DecodeDigestRecord(ReadFile(fs::path(kRecord)), read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read["a.pak"].digest.Text(), Md5Of(content));
  EXPECT_EQ(read["b.pak"].digest.Text(), Md5Of("b"));
}

TEST(Md5Value, HoldsSixteenBytesOfAnyLetterCaseAndNothingElseMatches) {
  const std::string lower = Md5Of("a");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {lower, true},      {upper, true},          {lower.substr(1), false}, {lower + "0", false},
      {std::string(32, 'g'), false}, {" " + lower.substr(1), false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    const Md5Value value = Md5Value::FromText(c.text);
    EXPECT_EQ(value.Valid(), c.valid);
    EXPECT_EQ(value.Text(), c.valid ? lower : "");
    EXPECT_EQ(value.Matches(lower), c.valid);
    EXPECT_EQ(value.Matches(upper), c.valid);
    EXPECT_FALSE(value.Matches(c.text.substr(0, 31)));
    EXPECT_FALSE(value.Matches(Md5Of("b")));
  }
}

TEST_F(DigestCacheRecord, WritingNeverFollowsWhatStandsAtTheTemporaryName) {
  WriteFile("victim", "keep me");
  std::error_code error;
  fs::create_symlink("victim", fs::path(kTemp), error);
  if (error) WriteFile(fs::path(kTemp), "leftover of a killed run");
  ASSERT_TRUE(WriteFileAtomically(kTemp, kRecord, EncodeDigestRecord(Sample())));
  EXPECT_EQ(ReadFile("victim"), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(kTemp))));
  DigestRecordEntries read;
  EXPECT_TRUE(DecodeDigestRecord(ReadFile(fs::path(kRecord)), read));
}

}  // namespace
