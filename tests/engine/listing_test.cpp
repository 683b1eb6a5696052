// The listing reader over a table of bodies, without a network: what is accepted, what is kept,
// and how many files count as outdated.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/names.h"
#include "common/text.h"
#include "tests/support/engine_entry.h"
#include "tests/support/test_support.h"
#include "protocol/extended_listing.h"
#include "protocol/signed_listing.h"

using namespace std::string_literals;
using testsupport::TempFolder;

namespace {

const std::string kHelloMd5 = "5d41402abc4b2a76b9719d911017c592";  // "hello"
const std::string kOther = "0123456789abcdef0123456789abcdef";

struct Case {
  const char* title;
  std::string body;
  bool accepted;
  int outdated;                         // m_filesTotal after reading
  std::vector<std::string> dirNames;    // when accepted
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

class ListingTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(folder / "a.bin", "hello");
    current.emplace(folder.path());
  }
  TempFolder folder;
  std::optional<testsupport::CurrentFolder> current;
};

TEST_F(ListingTest, TableOfBodies) {
  const bool windows = std::string(names::kPlatform) != "Linux";
  const std::vector<Case> cases = {
      {"LF lines, one current and one missing file", "dir:base,2\na.bin," + kHelloMd5 + "\nb.bin," + kOther + "\n", true, 1, {"base"}},
      {"CR LF and a lone CR end lines alike", "dir:base,2\r\na.bin," + kHelloMd5 + "\rb.bin," + kOther + "\r\n", true, 1, {"base"}},
      {"blank lines are skipped", "\n\ndir:base,1\n\n\r\n\nb.bin," + kOther + "\n\n", true, 1, {"base"}},
      {"NUL ends a line", "dir:base,1\0b.bin,"s + kOther, true, 1, {"base"}},
      {"header prefix in any case", "DIR:x,1\nb," + kOther + "\nDiR:y,1\nc," + kOther, true, 2, {"x", "y"}},
      {"header without count", "dir:base\nb," + kOther, false, 0, {}},
      {"header with empty count", "dir:base,\nb," + kOther, false, 0, {}},
      {"header with count 0", "dir:base,0\n", false, 0, {}},
      {"header with negative count", "dir:base,-1\nb," + kOther, false, 0, {}},
      {"count without digits", "dir:base,abc\nb," + kOther, false, 0, {}},
      {"count read like atoi", "dir:base, +2xyz\nb," + kOther + "\nc," + kOther, true, 2, {"base"}},
      {"empty directory name", "dir:,1\nb," + kOther, true, 1, {""}},
      {"count above the files listed", "dir:base,3\nb," + kOther + "\nc," + kOther, false, 0, {}},
      {"repeated name counts once", "dir:base,2\nb," + kOther + "\nb," + kOther, false, 0, {}},
      {"lines before the first header are ignored", "hello\nb,c\ndir:base,1\nb," + kOther, true, 1, {"base"}},
      {"file lines alone are no listing", "a.bin," + kHelloMd5 + "\n", false, 0, {}},
      {"empty body", "", false, 0, {}},
      {"file line without comma", "dir:base,1\nb.bin", false, 0, {}},
      {"empty name", "dir:base,1\n," + kOther, false, 0, {}},
      {"empty digest", "dir:base,1\nb.bin,", false, 0, {}},
      {"third field ignored", "dir:base,1\na.bin," + kHelloMd5 + ",extra,more", true, 0, {"base"}},
      {"upper-case digest matches", "dir:base,1\na.bin,5D41402ABC4B2A76B9719D911017C592", true, 0, {"base"}},
      {"digest of another length never matches", "dir:base,1\na.bin,5d41402abc", true, 1, {"base"}},
      // The run asks for the open form, whose lines are up to 511 bytes long.
      {"511-byte line is read", "dir:base,1\n" + Repeat('n', 127) + "," + kOther + "," + Repeat('f', 350), true, 1, {"base"}},
      {"512-byte line ends the reading", "dir:a,1\nb," + kOther + "\n" + Repeat('x', 512) + "\ndir:c,1\nd," + kOther, true, 1, {"a"}},
      {"cut-off directory is rejected", "dir:a,2\nb," + kOther + "\n" + Repeat('x', 512) + "\nc," + kOther, false, 0, {}},
      {"128-byte field is invalid", "dir:a,1\n" + Repeat('n', 128) + "," + kOther, false, 0, {}},
      {"63-byte directory name", "dir:" + Repeat('d', 63) + ",1\nb," + kOther, true, 1, {Repeat('d', 63)}},
      {"64-byte directory name", "dir:" + Repeat('d', 64) + ",1\nb," + kOther, false, 0, {}},
      {"same name in two directories counts twice", "dir:x,1\nb," + kOther + "\ndir:y,1\nb," + kOther, true, 2, {"x", "y"}},
      {"absolute name", "dir:a,1\n/etc/passwd," + kOther, false, 0, {}},
      {"parent component", "dir:a,1\n../game.exe," + kOther, false, 0, {}},
      {"parent component inside", "dir:a,1\nsub/../../x," + kOther, false, 0, {}},
      {"temp.dat", "dir:a,1\ntemp.dat," + kOther, false, 0, {}},
      {"temp.dat in capitals", "dir:a,1\n./TEMP.DAT," + kOther, false, 0, {}},
      {"the digest record", "dir:a,1\nDigests.dat," + kOther, false, 0, {}},
      {"the digest record's temporary name", "dir:a,1\n./digests.new," + kOther, false, 0, {}},
      {"temp.dat in a subfolder is an ordinary file", "dir:a,1\nsub/temp.dat," + kOther, true, 1, {"a"}},
      {"dots inside names are fine", "dir:a,1\n..hidden..," + kOther, true, 1, {"a"}},
      {"backslash", "dir:a,1\nsub\\x.bin," + kOther, !windows, windows ? 0 : 1, windows ? std::vector<std::string>{} : std::vector<std::string>{"a"}},
      {"drive letter", "dir:a,1\nC:x.bin," + kOther, !windows, windows ? 0 : 1, windows ? std::vector<std::string>{} : std::vector<std::string>{"a"}},
  };
  // What a name resolves to decides, not how it is written. Each row is one file line under a
  // header; the outcome per platform.
  struct NameCase {
    std::string name;
    bool linux;
    bool windows;
  };
  const std::string updater = ToNarrow(names::kUpdaterFile);
  const std::vector<NameCase> nameCases = {
      {".", false, false},
      {"./", false, false},
      {"sub/.", false, false},
      {"sub/", false, false},
      {"sub//x.bin", true, true},
      {"./sub/./x.bin", true, true},
      {"temp.dat.move", false, false},
      {"sub/Temp.Dat.Move", false, false},
      {"temp.dat.bak", true, true},  // not ours: a player's file
      {"temp.dat/x", false, false},  // a folder where our own file belongs
      {"./Digests.dat/y", false, false},
      {"Updater.lock/y/z", false, false},
      {"TEMP.DAT./x", true, false},
      {"release.dat /x", true, false},
      {"sub/temp.dat/x", true, true},
      {"updater.LOCK", false, false},
      {ToNarrow(names::kUpdater2File), false, false},
      {"Settings2.dat", false, false},
      {"settings.dat.new", false, false},
      {"sub/Updater2", true, true},
      {"./" + updater, false, false},
      {"Updater.exe.", true, false},
      {"Settings.dat ", true, false},
      {"x.bin.", true, true},  // on Windows simply x.bin
      {"sub. /x.bin", true, true},
      {"...", true, false},
      {"sub/...", true, false},
      {"CON", true, false},
      {"sub/nul.txt", true, false},
      {"COM1.log", true, false},
      {"a*b", true, false},
      {"tab\tname", true, false},
  };
  for (const NameCase& c : nameCases) {
    SCOPED_TRACE("listed name [" + c.name + "]");
    const std::string body = "dir:a,1\n" + c.name + "," + kOther;
    testsupport::ListingRun run;
    EXPECT_EQ(run.Accept(body), windows ? c.windows : c.linux);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    testsupport::ListingRun run;
    EXPECT_EQ(run.Accept(c.body), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(run.TakeSnapshot().total, c.outdated);
    }
    std::vector<std::string> dirNames;
    for (const auto& dir : run.Listing()) dirNames.push_back(dir->name);
    EXPECT_EQ(dirNames, c.dirNames);
  }
}

// A current file leaves no entry behind (a listing of 100,000 current files holds none); the
// Updater's own files keep theirs, as the self-update looks for them whatever their state.
TEST_F(ListingTest, FilesMapHoldsWhatTheRunMayFetch) {
  const std::string updater = ToNarrow(names::kUpdaterFile);
  testsupport::WriteFile(folder / updater, "hello");
  testsupport::WriteFile(folder / "Settings.dat", "hello");
  const std::string body = "dir:base,4\na.bin," + kHelloMd5 + "\nsub/b.bin," + kOther + "\n" + updater + "," +
                           kHelloMd5 + "\nSettings.dat," + kHelloMd5 + "\n";
  testsupport::ListingRun run;
  ASSERT_TRUE(run.Accept(body));
  const auto& files = run.Listing().dirs.front()->files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.Find("a.bin"), nullptr);
  ASSERT_NE(files.Find("sub/b.bin"), nullptr);
  EXPECT_EQ(files.Find("sub/b.bin")->Text(), kOther);
  ASSERT_NE(files.Find(updater), nullptr);
  EXPECT_EQ(files.Find(updater)->Text(), kHelloMd5);
  ASSERT_NE(files.Find("Settings.dat"), nullptr);
  EXPECT_EQ(files.Find("Settings.dat")->Text(), kHelloMd5);
  EXPECT_EQ(run.Listing().dirs.front()->count, 4);
  EXPECT_EQ(run.TakeSnapshot().total, 1);
}

// A name repeated in its folder: every outdated line counts, and the folder's entry is what the
// last line says; a current name is dropped only when no earlier line fetches it.
TEST_F(ListingTest, ARepeatedNameEndsAsItsLastLineSays) {
  const struct {
    std::string lines;
    int outdated;
    std::optional<std::string> entry;
  } rows[] = {
      {"a.bin," + kHelloMd5 + "\na.bin," + kHelloMd5, 0, std::nullopt},
      {"a.bin," + kOther + "\na.bin," + kHelloMd5, 1, kHelloMd5},
      {"a.bin," + kHelloMd5 + "\na.bin," + kOther, 1, kOther},
      {"a.bin," + kOther + "\na.bin," + kOther, 2, kOther},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lines);
    const std::string body = "dir:base,1\n" + row.lines + "\n";
    testsupport::ListingRun run;
    ASSERT_TRUE(run.Accept(body));
    EXPECT_EQ(run.TakeSnapshot().total, row.outdated);
    const auto& files = run.Listing().dirs.front()->files;
    const Md5Value* found = files.Find("a.bin");
    EXPECT_EQ(found ? std::optional(found->Text()) : std::nullopt, row.entry);
  }
}

// Today's reader takes a signed, extended listing exactly as the classic one of the same files:
// the block before the first header is skipped and the fields after the digest are ignored.
TEST_F(ListingTest, SignedExtendedListingReadsAsClassic) {
  const std::string classic = "dir:base,2\na.bin," + kHelloMd5 + "\nb.bin," + kOther + "\n";
  const std::string rest = "dir:base,2\n" + FormatExtendedFileLine("a.bin", kHelloMd5, 5, *Sha256::Of("hello")) +
                           "\n" + FormatExtendedFileLine("b.bin", kOther, 1u << 31, *Sha256::Of("b")) + "\n";
  const auto key = Ed25519SecretKey::FromSeed({});
  ASSERT_TRUE(key);
  const auto block = WriteSignatureBlock({std::string(127, 'g'), std::string(names::kPlatform), UINT64_MAX, UINT64_MAX},
                                         *Sha256::Of(rest), *key);
  ASSERT_TRUE(block);
  for (const std::string& body : {classic, rest, *block + rest}) {
    testsupport::ListingRun run;
    ASSERT_TRUE(run.Accept(body)) << body;
    EXPECT_EQ(run.TakeSnapshot().total, 1);
    ASSERT_EQ(run.Listing().size(), 1u);
    const auto& files = run.Listing().dirs.front()->files;
    ASSERT_EQ(files.size(), 1u);  // a.bin is current
    ASSERT_NE(files.Find("b.bin"), nullptr);
    EXPECT_EQ(files.Find("b.bin")->Text(), kOther);
  }
}

// The download needs the listed size and SHA-256 of each file it fetches: the outdated files and
// the Updater's own two, whatever their state; a current file's fields are not kept.
TEST_F(ListingTest, ExtendedFieldsAreKeptForWhatARunMayFetch) {
  const std::string updater = ToNarrow(names::kUpdaterFile);
  const std::string body = "dir:base,4\n" + FormatExtendedFileLine("a.bin", kHelloMd5, 5, *Sha256::Of("hello")) + "\n" +
                           FormatExtendedFileLine("b.bin", kOther, 7, *Sha256::Of("b")) + "\n" +
                           FormatExtendedFileLine(updater, kOther, 9, *Sha256::Of("u")) + "\n" +
                           FormatExtendedFileLine("Settings.dat", kOther, 11, *Sha256::Of("s")) + "\n";
  testsupport::WriteFile(folder / updater, "u");
  testsupport::ListingRun run;
  ASSERT_TRUE(run.Accept(body));
  const ListedDir& dir = *run.Listing().dirs.front();
  EXPECT_FALSE(dir.ExtendedOf("a.bin"));  // current
  ASSERT_TRUE(dir.ExtendedOf("b.bin"));
  EXPECT_EQ(dir.ExtendedOf("b.bin")->size, 7u);
  EXPECT_EQ(dir.ExtendedOf("b.bin")->sha256, *Sha256::Of("b"));
  EXPECT_TRUE(dir.ExtendedOf(ToNarrow(names::kUpdaterFile)));
  EXPECT_TRUE(dir.ExtendedOf("Settings.dat"));
  // The outdated files' listed sizes are the run's byte total before anything is fetched.
  const ProgressSnapshot snapshot = run.TakeSnapshot();
  EXPECT_EQ(snapshot.total, 3);
  EXPECT_EQ(snapshot.bytesTotal, 7 + 9 + 11);
  EXPECT_TRUE(snapshot.bytesTotalComplete);
}

// Two lines that the file system resolves to one file would fight over it: a second spelling is
// refused, the same spelling in another directory is not.
TEST_F(ListingTest, SecondSpellingOfOneFileIsRefused) {
  const bool windows = std::string(names::kPlatform) != "Linux";
  const struct {
    std::string body;
    bool linux;
    bool windows;
  } cases[] = {
      {"dir:x,1\nb.bin," + kOther + "\ndir:y,1\nb.bin," + kOther, true, true},
      {"dir:x,1\nb.bin," + kOther + "\ndir:y,1\n./b.bin," + kOther, false, false},
      {"dir:x,2\nsub/b.bin," + kOther + "\nsub//b.bin," + kOther, false, false},
      {"dir:x,2\nb.bin," + kOther + "\nB.BIN," + kOther, true, false},
      {"dir:x,2\nb.bin," + kOther + "\nb.bin. ," + kOther, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testsupport::ListingRun run;
    EXPECT_EQ(run.Accept(c.body), windows ? c.windows : c.linux);
  }
}

}  // namespace
