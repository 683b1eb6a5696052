// The multipart/byteranges reader: any body, fed whole or split anywhere, gives one and the same
// reading; every part's bytes are exactly its Content-Range's length and no part is reported
// after the body was refused; whatever a part holds, a body written by our writer reads back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/multipart_ranges.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kBoundary = "00000000000000000007";

struct Reading : MultipartSink {
  std::string events;
  std::uint64_t left = 0;
  bool inPart = false;
  bool OnPart(const ContentRange& range) override {
    FUZZ_CHECK(!inPart);
    inPart = true;
    left = range.range.Length();
    events += "[" + FormatContentRange(range) + "]";
    return true;
  }
  bool OnPartData(std::string_view bytes) override {
    FUZZ_CHECK(inPart && !bytes.empty() && bytes.size() <= left);
    left -= bytes.size();
    events.append(bytes);
    return true;
  }
  bool OnPartEnd() override {
    FUZZ_CHECK(inPart && left == 0);
    inPart = false;
    events += "|";
    return true;
  }
};

struct Result {
  std::string events;
  bool closed;
  MultipartError error;
};

Result Read(std::string_view body, std::size_t split) {
  Reading sink;
  MultipartRangesReader reader(std::string(kBoundary), sink);
  bool going = reader.Feed(body.substr(0, split));
  if (going) going = reader.Feed(body.substr(split));
  const bool closed = reader.Finish();
  // A closed body ended every part it began.
  if (closed) FUZZ_CHECK(!sink.inPart);
  return {sink.events, closed, reader.Error()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Result whole = Read(body, body.size());
  const Result split = Read(body, size / 2);
  FUZZ_CHECK(whole.events == split.events && whole.closed == split.closed && whole.error == split.error);
  const Result first = Read(body, size > 0 ? 1 : 0);
  FUZZ_CHECK(whole.events == first.events && whole.closed == first.closed);

  // The same bytes as the part of a body we write read back as they were.
  if (size > 0) {
    const ContentRange range{{3, 3 + size - 1}, 3 + size + 5};
    const std::string written =
        MultipartPartHead(kBoundary, "application/octet-stream", range) + std::string(body) + MultipartClose(kBoundary);
    const Result back = Read(written, written.size() / 3);
    FUZZ_CHECK(back.closed);
    FUZZ_CHECK(back.events == "[" + FormatContentRange(range) + "]" + std::string(body) + "|");
  }
  return 0;
}
