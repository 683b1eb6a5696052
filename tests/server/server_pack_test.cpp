// The real update-server over loopback: the open listing form with its pack, the pack served by
// ranges straight from the files, and several ranges of a file or a pack in one reply.
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/multipart_ranges.h"
#include "protocol/packed_listing.h"
#include "tests/server/server_process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::Pattern;
using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A listed file as the open form gives it.
struct Line {
  std::string dir;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> pack;
};

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp / "srv";
    Put("Alpha/Linux/base/Updater", Pattern(70000, 1));
    Put("Alpha/Linux/base/Settings.dat", "game=Alpha\n");
    Put("Alpha/Linux/base/empty.bin", "");
    // File bytes that hold what a multipart body's delimiters look like.
    Put("Alpha/Linux/data/a.txt", "\r\n--kestrune-0123456789abcdef\r\nContent-Range: bytes 0-1/2\r\n\r\n" + Pattern(3000, 2));
    Put("Alpha/Linux/data/big.pak", Pattern(kMiB, 3));         // at the limit: fetched on its own
    Put("Alpha/Linux/data/maps/c.map", Pattern(kMiB - 1, 4));  // just below it: packed
    Put("Alpha/Linux/data/z.txt", Pattern(10, 5));
    Put("Large/Linux/base/Settings.dat", Pattern(kMiB * 2, 6));
  }
  void Put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((root / relative).parent_path());
    WriteFile(root / relative, bytes);
  }
  // The open form's listing: its pack line (empty without one) and its file lines.
  static std::string Lines(const std::string& body, std::vector<Line>& lines) {
    std::istringstream text(body);
    std::string line;
    std::string dir;
    std::string packLine;
    while (std::getline(text, line)) {
      if (line.rfind("pack:", 0) == 0) {
        packLine = line;
      } else if (line.rfind("dir:", 0) == 0) {
        dir = line.substr(4, line.find(',') - 4);
      } else {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
        Line file{dir, fields.at(0), std::stoull(fields.at(2)), std::nullopt};
        for (std::size_t i = 4; i < fields.size(); ++i)
          if (fields[i].rfind("pack=", 0) == 0) file.pack = std::stoull(fields[i].substr(5));
        lines.push_back(file);
      }
    }
    return packLine;
  }
  std::string PackQuery(const std::string& id, const std::string& game = "Alpha") {
    return "get=pack&game=" + game + "&platform=Linux&pack=" + id;
  }
  static Reply Ranged(const std::string& url, const std::string& ranges) {
    RequestOptions options;
    options.headers = {"Range: bytes=" + ranges};
    return Fetch(url, options);
  }

  TempFolder temp;
  fs::path root;
};

TEST_F(PackTest, TheOpenFormNamesThePackAndItHoldsTheSmallFilesInListingOrder) {
  ServerProcess server(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const Reply listing = Fetch(server.Url("game=Alpha&platform=Linux&listing=3"));
  ASSERT_EQ(listing.status, 200);
  std::vector<Line> lines;
  const std::string packLine = Lines(listing.body, lines);
  const std::optional<PackLine> pack = ParsePackLine(packLine);
  ASSERT_TRUE(pack) << listing.body.substr(0, 300);
  EXPECT_TRUE(std::regex_match(pack->id, std::regex("[0-9a-f]{32}"))) << pack->id;
  EXPECT_EQ(listing.body.rfind(packLine + "\ndir:", 0), 0u) << "the pack line leads the body";

  // Every file below the limit, end to end in listing order; the others on their own.
  std::string expected;
  for (const Line& line : lines) {
    SCOPED_TRACE(line.name);
    const std::string bytes = ReadFile(root / "Alpha/Linux" / line.dir / line.name);
    EXPECT_EQ(line.size, bytes.size());
    if (line.size >= kMiB) {
      EXPECT_FALSE(line.pack);
      continue;
    }
    ASSERT_TRUE(line.pack);
    EXPECT_EQ(*line.pack, expected.size());
    expected += bytes;
  }
  EXPECT_EQ(lines.size(), 7u);
  EXPECT_EQ(pack->size, expected.size());

  // Without the pack line and fields it is the extended listing, which listing=2 still gets.
  const std::string extended =
      std::regex_replace(listing.body.substr(packLine.size() + 1), std::regex(",pack=[0-9]+"), "");
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux&listing=2")).body, extended);
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux")).body.find("pack"), std::string::npos);

  // The whole pack, and one range of it, straight from the files.
  const std::string url = server.Url(PackQuery(pack->id));
  Reply whole = Fetch(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == expected) << whole.body.size() << " bytes";
  EXPECT_EQ(whole.headers["etag"], "\"" + pack->id + "\"");
  EXPECT_EQ(whole.headers["cache-control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers.count("last-modified"), 0u);
  Reply one = Ranged(url, "70000-80000");
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.headers["content-range"], "bytes 70000-80000/" + std::to_string(expected.size()));
  EXPECT_TRUE(one.body == expected.substr(70000, 10001));

  // Several ranges across file boundaries: a part each, every byte the pack's.
  const std::uint64_t end = expected.size() - 1;
  Reply several = Ranged(url, "0-99,69990-70100,500000-500999," + std::to_string(end - 20) + "-");
  const std::optional<std::vector<Part>> parts = ReadParts(several);
  ASSERT_TRUE(parts) << several.status << " " << several.headers["content-type"];
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ(several.headers["content-length"], std::to_string(several.body.size()));
  const std::vector<ByteRange> asked = {{0, 99}, {69990, 70100}, {500000, 500999}, {end - 20, end}};
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const Part& part = (*parts)[i];
    EXPECT_EQ(part.range.range, asked[i]);
    EXPECT_EQ(part.range.total, expected.size());
    EXPECT_TRUE(part.bytes == expected.substr(part.range.range.first, part.range.range.Length())) << i;
  }
  // Ranges that touch go out as one part.
  Reply touching = Ranged(url, "0-99,100-199,200-299");
  EXPECT_EQ(touching.status, 206);
  EXPECT_EQ(touching.headers["content-range"], "bytes 0-299/" + std::to_string(expected.size()));

  // Only the pack the listing names.
  EXPECT_EQ(Fetch(server.Url(PackQuery(std::string(32, '0')))).status, 404);
  EXPECT_EQ(Fetch(server.Url(PackQuery("../x"))).status, 400);
  EXPECT_EQ(Fetch(server.Url(PackQuery(pack->id, "Gamma"))).status, 404);
  // A game without small files has no pack.
  const std::string large = Fetch(server.Url("game=Large&platform=Linux&listing=3")).body;
  EXPECT_EQ(large.find("pack"), std::string::npos) << large;
  EXPECT_EQ(Fetch(server.Url(PackQuery(pack->id, "Large"))).status, 404);
}

TEST_F(PackTest, APackWhoseFilesChangedIsNeverServedAsThatPack) {
  ServerProcess server(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const auto packOf = [&server] {
    std::vector<Line> lines;
    return ParsePackLine(Lines(Fetch(server.Url("game=Alpha&platform=Linux&listing=3")).body, lines));
  };
  const std::optional<PackLine> first = packOf();
  ASSERT_TRUE(first);

  // A file outside the pack changes: the same pack, under the same ID.
  Put("Alpha/Linux/data/big.pak", Pattern(kMiB, 7));
  EXPECT_EQ(packOf(), first);
  EXPECT_EQ(Ranged(server.Url(PackQuery(first->id)), "0-9").status, 206);

  // A packed file changes, even with its size kept: the old ID is gone, the new one gives the new bytes.
  Put("Alpha/Linux/data/z.txt", Pattern(10, 8));
  EXPECT_EQ(Ranged(server.Url(PackQuery(first->id)), "0-9").status, 404);
  const std::optional<PackLine> second = packOf();
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(second->size, first->size);
  const Reply tail = Ranged(server.Url(PackQuery(second->id)), "-10");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, Pattern(10, 8));
  // The same bytes again are the same pack again.
  Put("Alpha/Linux/data/z.txt", Pattern(10, 5));
  EXPECT_EQ(packOf(), first);
}

TEST_F(PackTest, AnswersSeveralRangesOfAFileInOneReplyWithinTheFilesSize) {
  ServerProcess server(root, "127.0.0.1:0", {"--quiet"});
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::string bytes = ReadFile(root / "Alpha/Linux/data/big.pak");
  const std::string url = server.Url("get=1&game=Alpha&platform=Linux&dir=data&filename=big.pak");
  const std::string size = std::to_string(bytes.size());

  Reply several = Ranged(url, "0-99,500000-500099,-10");
  const std::optional<std::vector<Part>> parts = ReadParts(several);
  ASSERT_TRUE(parts) << several.status;
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ(several.headers["etag"], "\"" + Md5sumOf(root / "Alpha/Linux/data/big.pak") + "\"");
  EXPECT_EQ(several.headers["cache-control"], "public, no-cache");
  for (const Part& part : *parts) {
    EXPECT_EQ(part.range.total, bytes.size());
    EXPECT_TRUE(part.bytes == bytes.substr(part.range.range.first, part.range.range.Length()));
  }
  EXPECT_EQ((*parts)[2].range.range, (ByteRange{bytes.size() - 10, bytes.size() - 1}));

  // What would cost more than the file (ranges overlapping out of order, more ranges than clients
  // ask for) gets the file once, as a Range header the server does not take.
  std::string many = "0-0";
  for (std::size_t i = 1; i <= kMaxRequestRanges; ++i) many += "," + std::to_string(i * 1000) + "-" + std::to_string(i * 1000);
  for (const std::string& ranges : std::vector<std::string>{"500000-,0-", many}) {
    Reply whole = Ranged(url, ranges);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers["content-length"], size);
    EXPECT_TRUE(whole.body == bytes);
  }
  // Nothing satisfiable: 416, as for one range.
  Reply none = Ranged(url, size + "-," + size + "-" + size);
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.headers["content-range"], "bytes */" + size);
  // A range of another version gets the whole file.
  RequestOptions stale;
  stale.headers = {"Range: bytes=0-9,100-109", "If-Range: \"0123456789abcdef0123456789abcdef\""};
  EXPECT_EQ(Fetch(url, stale).status, 200);
}

}  // namespace
