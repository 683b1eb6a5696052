// Chunk maps from the real update-server over loopback: a large file's line names its map only
// once the map is built in the background (asked for by the open form alone, never for a small file), the map request gives the map the line names (whole or
// by range), and nothing for a digest it does not know.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "data/sha256.h"
#include "protocol/chunk_map.h"
#include "protocol/extended_listing.h"
#include "protocol/packed_listing.h"
#include "protocol/query_encoding.h"
#include "tests/server/server_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::Noise;

// Asks for the listing until `name`'s line names a map (the worker builds it meanwhile).
std::optional<std::string> WaitForMap(const ServerProcess& server, const std::string& name) {
  const std::string query = ListingQuery("Alpha", "Linux", kPackedForm);
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (std::optional<std::string> map = MapField(Fetch(server.Url(query)).body, name)) return map;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::string MapUrl(const ServerProcess& server, const std::string& hex) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + MapRequestTarget("Alpha", "Linux", *Sha256FromHex(hex));
}

class ChunkCounter : public ChunkMapSink {
 public:
  bool OnHeader(const ChunkMapHeader& header) override {
    chunks = header.chunkCount;
    return true;
  }
  bool OnChunk(std::uint32_t, std::uint64_t, std::uint32_t, const ChunkHash&) override { return true; }
  bool OnSubBlock(std::uint32_t, std::uint32_t, std::uint64_t) override { return true; }
  std::uint32_t chunks = 0;
};

TEST(ServerMaps, ALargeFilesLineNamesItsMapOnceBuiltAndTheMapIsServed) {
  testsupport::TempFolder folder;
  const fs::path base = folder / "root/Alpha/Linux/base";
  fs::create_directories(base);
  const std::string big = Noise(3u << 20, 1);
  testsupport::WriteFile(base / "big.pak", big);
  testsupport::WriteFile(base / "small.txt", Noise(1000, 2));
  // Listed only in a form that cannot name a map.
  fs::create_directories(folder / "root/Alpha/Win64/base");
  testsupport::WriteFile(folder / "root/Alpha/Win64/base/other.pak", Noise(2u << 20, 3));
  const std::vector<std::string> options{"--digests", (folder / "state/digests").string()};
  std::string mapHex;
  {
    ServerProcess server(folder / "root", "127.0.0.1:0", options);
    ASSERT_TRUE(server.Started()) << server.ErrorOutput();
    EXPECT_EQ(Fetch(server.Url(ListingQuery("Alpha", "Win64", kExtendedForm))).status, 200);
    // Asked for by the first listing, which cannot name it yet.
    const std::string first = Fetch(server.Url(ListingQuery("Alpha", "Linux", kPackedForm))).body;
    EXPECT_EQ(MapField(first, "big.pak"), std::nullopt) << first;
    const std::optional<std::string> map = WaitForMap(server, "big.pak");
    ASSERT_TRUE(map);
    mapHex = *map;
    EXPECT_EQ(MapField(Fetch(server.Url(ListingQuery("Alpha", "Linux", kPackedForm))).body, "small.txt"), std::nullopt);

    const Reply reply = Fetch(MapUrl(server, mapHex));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Sha256ToHex(*Sha256::Of(reply.body)), mapHex);
    ChunkCounter counter;
    ChunkMapReader reader(big.size(), *Sha256::Of(big), counter);
    EXPECT_TRUE(reader.Feed(reply.body) && reader.Finish()) << static_cast<int>(reader.Error());
    EXPECT_GT(counter.chunks, 3u);

    RequestOptions ranged;
    ranged.headers = {"Range: bytes=0-63"};
    const Reply head = Fetch(MapUrl(server, mapHex), ranged);
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.body, reply.body.substr(0, 64));

    // Another digest, or a map request of a file's own digest, is not a map we have.
    std::string other = mapHex;
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_EQ(Fetch(MapUrl(server, other)).status, 404);
    EXPECT_EQ(Fetch(MapUrl(server, Sha256ToHex(*Sha256::Of(big)))).status, 404);
    // Maps are built in the order asked for: the one map is the large file's of the open form.
    const auto maps = std::distance(fs::directory_iterator(folder / "state/maps"), fs::directory_iterator());
    EXPECT_EQ(maps, 1);
    EXPECT_TRUE(fs::exists(folder / "state/maps" / (Sha256ToHex(*Sha256::Of(big)) + ".kcmap")));
  }
  // A restart finds the map where it was kept.
  ServerProcess again(folder / "root", "127.0.0.1:0", options);
  ASSERT_TRUE(again.Started()) << again.ErrorOutput();
  EXPECT_EQ(WaitForMap(again, "big.pak"), mapHex);
  EXPECT_EQ(Fetch(MapUrl(again, mapHex)).status, 200);
}

}  // namespace
