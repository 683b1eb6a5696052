// The chunk map reader: any bytes, fed whole or split, give one and the same reading; an accepted
// map's chunks lie end to end over exactly the file's size within the rule's sizes, and each has
// its sub-blocks; a map we build from the input's bytes reads back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/sha256.h"
#include "protocol/chunk_map.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Reading : ChunkMapSink {
  std::string events;
  ChunkRule rule;
  std::uint64_t next = 0;
  std::vector<std::uint32_t> lengths;
  std::uint32_t subChunk = 0, subBlock = 0;
  bool OnHeader(const ChunkMapHeader& header) override {
    rule = header.rule;
    events += "H" + std::to_string(header.chunkCount);
    return true;
  }
  bool OnChunk(std::uint32_t index, std::uint64_t offset, std::uint32_t length, const ChunkHash&) override {
    FUZZ_CHECK(index == lengths.size() && offset == next && length > 0 && length <= rule.Maximum());
    next += length;
    lengths.push_back(length);
    events += "C" + std::to_string(length);
    return true;
  }
  bool OnSubBlock(std::uint32_t index, std::uint32_t block, std::uint64_t hash) override {
    FUZZ_CHECK(index == subChunk && block == subBlock && index < lengths.size());
    if (++subBlock == SubBlocksOf(lengths[index])) {
      subBlock = 0;
      ++subChunk;
    }
    events += "S" + std::to_string(hash & 0xFF);
    return true;
  }
};

struct Result {
  std::string events;
  bool accepted;
  std::uint64_t covered;
  std::uint32_t chunks;
};

Result Read(std::string_view map, std::uint64_t size, const Sha256Digest& sha, std::size_t split) {
  Reading sink;
  ChunkMapReader reader(size, sha, sink);
  if (reader.Feed(map.substr(0, split))) reader.Feed(map.substr(split));
  const bool accepted = reader.Finish();
  if (accepted) FUZZ_CHECK(sink.next == size && sink.subChunk == sink.lengths.size());
  return {sink.events, accepted, sink.next, static_cast<std::uint32_t>(sink.lengths.size())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input as a map: the file it claims to describe is taken from its own header when it has one.
  std::uint64_t claimed = 0;
  Sha256Digest sha{};
  if (size >= kChunkMapHeaderSize) {
    for (int i = 7; i >= 0; --i) claimed = (claimed << 8) | data[16 + i];
    for (int i = 0; i < 32; ++i) sha[i] = data[24 + i];
  }
  const Result whole = Read(input, claimed, sha, size);
  const Result split = Read(input, claimed, sha, size / 2);
  FUZZ_CHECK(whole.events == split.events && whole.accepted == split.accepted);

  // The input as a file: its map reads back and covers it.
  auto builder = ChunkMapBuilder::For(size);
  FUZZ_CHECK(builder != nullptr);
  builder->Feed(data, size);
  const std::optional<std::string> map = builder->Finish();
  FUZZ_CHECK(map.has_value());
  const Result back = Read(*map, size, *Sha256::Of(input), map->size() / 3);
  FUZZ_CHECK(back.accepted && back.covered == size);
  return 0;
}
