// The digest record (digests.dat): read whole or a piece at a time, split anywhere, it gives the
// same verdict and the same entries in rising name order; what it accepts writes back as a record
// that reads the same; and every set of entries we write reads back, the names a line cannot hold
// left out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/md5.h"
#include "engine/digest_record.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool Recordable(const std::string& name) {
  return !name.empty() && name.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  DigestRecordEntries whole;
  const bool accepted = DecodeDigestRecord(bytes, whole);
  if (!accepted) FUZZ_CHECK(whole.empty());

  std::vector<std::string> order;
  DigestRecordEntries pieces;
  DigestRecordReader reader([&](std::string_view name, const RecordedDigest& entry) {
    order.emplace_back(name);
    pieces[std::string(name)] = entry;
  });
  std::uint32_t seed = static_cast<std::uint32_t>(size);
  bool fed = true;
  for (std::size_t at = 0; at < size && fed;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>((seed >> 16) % 97, size - at);
    fed = reader.Feed(bytes.substr(at, piece));
    at += piece;
  }
  FUZZ_CHECK((fed && reader.Finish()) == accepted);
  if (!accepted) return 0;
  FUZZ_CHECK(pieces == whole);
  for (std::size_t i = 1; i < order.size(); ++i) FUZZ_CHECK(order[i - 1] < order[i]);
  for (const auto& [name, entry] : whole) FUZZ_CHECK(Recordable(name) && entry.digest.Valid());

  DigestRecordEntries again;
  FUZZ_CHECK(DecodeDigestRecord(EncodeDigestRecord(whole), again) && again == whole);

  // Entries made of the input's lines: each line a name, its digest and identity from its bytes.
  DigestRecordEntries made;
  DigestRecordEntries expected;
  std::size_t start = 0;
  while (start <= size) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = size;
    const std::string name(bytes.substr(start, end - start));
    Md5Context context;
    context.Init();
    context.Update(name.data(), name.size());
    context.Final();
    RecordedDigest entry;
    entry.digest = Md5Value::FromText(Md5DigestToHex(context.digest));
    entry.identity = FileIdentity{context.digest[0], context.digest[1], name.size(),
                                  -static_cast<std::int64_t>(context.digest[2]), static_cast<std::int64_t>(start)};
    made[name] = entry;
    if (Recordable(name)) expected[name] = entry;
    start = end + 1;
  }
  DigestRecordEntries read;
  FUZZ_CHECK(DecodeDigestRecord(EncodeDigestRecord(made), read) && read == expected);
  return 0;
}
