// The listing reader: any body, fed whole, in random pieces and byte by byte, must give one and
// the same reading, equal to the line-by-line reading of the whole body, with each line's extended
// fields read as "SIZE,SHA256" and nothing after; an accepted listing has only names inside the
// folder and directories whose counts match their files.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/sha256.h"
#include "protocol/extended_listing.h"
#include "protocol/listed_names.h"
#include "protocol/listing_parser.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Reading {
  bool accepted = false;
  std::vector<std::string> events;  // "D name count" / "F name digest", in order
  std::vector<std::pair<std::string, std::int32_t>> dirs;
  std::vector<std::set<std::string>> names;  // per directory
};

class Recorder : public ListingSink {
 public:
  explicit Recorder(Reading& reading) : m_reading(reading) {}
  bool OnDirectory(std::string_view name, std::int32_t count) override {
    m_reading.events.push_back("D " + std::string(name) + " " + std::to_string(count));
    m_reading.dirs.emplace_back(std::string(name), count);
    m_reading.names.emplace_back();
    return true;
  }
  bool OnFile(std::string_view name, std::string_view digest) override { return OnFileLine(name, digest, {}); }
  bool OnFileLine(std::string_view name, std::string_view digest,
                  const std::optional<ExtendedFileFields>& fields) override {
    // The clients' own rules decide which names a listing may hold.
    if (!IsAcceptableListedName(Platform::Linux, name)) return false;
    m_reading.events.push_back("F " + std::string(name) + " " + std::string(digest) + " " +
                               (fields ? std::to_string(fields->size) + " " + Sha256ToHex(fields->sha256) : "-"));
    m_reading.names.back().insert(std::string(name));
    return true;
  }

 private:
  Reading& m_reading;
};

// The extended fields as the first reader of them took them: the size up to the first comma, and
// all of the rest as the SHA-256.
std::optional<ExtendedFileFields> FirstExtendedReading(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> size = ParseDecimalU64(text.substr(0, comma));
  const std::optional<Sha256Digest> digest = Sha256FromHex(text.substr(comma + 1));
  if (!size || !digest) return std::nullopt;
  return ExtendedFileFields{*size, *digest};
}

// The body read as the original reader did: the whole text at once, NextToken for lines and
// fields, the counts compared at the end.
Reading ReadWhole(std::string_view body, const ListingLimits& limits) {
  Reading reading;
  if (body.size() > limits.maxBody) return reading;
  Recorder recorder(reading);
  bool valid = true;
  std::size_t position = 0;
  std::string line;
  bool haveDir = false;
  while (valid && NextToken(body.size(), position, body.data(), '\n', line, limits.maxLine + 1)) {
    if (line.empty()) continue;
    std::size_t at = 0;
    std::string first, second;
    const bool header = line.size() > 4 && (line[0] | 0x20) == 'd' && (line[1] | 0x20) == 'i' &&
                        (line[2] | 0x20) == 'r' && line[3] == ':';
    if (header) {
      valid = NextToken(line.size(), at, line.data(), ',', first, limits.maxField + 1) &&
              first.size() - 4 <= limits.maxDirName &&
              NextToken(line.size(), at, line.data(), ',', second, limits.maxField + 1);
      if (!valid) break;
      // strtol reads like atoi and saturates instead of overflowing.
      const long count = std::strtol(second.c_str(), nullptr, 10);
      const std::int32_t clamped =
          count > INT32_MAX ? INT32_MAX : count < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(count);
      valid = clamped > 0 && recorder.OnDirectory(std::string_view(first).substr(4), clamped);
      haveDir = haveDir || valid;
      continue;
    }
    if (!haveDir) continue;
    valid = NextToken(line.size(), at, line.data(), ',', first, limits.maxField + 1) &&
            NextToken(line.size(), at, line.data(), ',', second, limits.maxField + 1) && !first.empty() &&
            !second.empty();
    if (!valid) break;
    // What follows the digest's comma, when a comma ended it.
    const std::string_view rest = at <= line.size() && line[at - 1] == ',' ? std::string_view(line).substr(at)
                                                                             : std::string_view();
    valid = recorder.OnFileLine(first, second, FirstExtendedReading(rest));
  }
  if (valid && reading.dirs.empty()) valid = false;
  for (std::size_t i = 0; valid && i < reading.dirs.size(); ++i)
    valid = static_cast<std::size_t>(reading.dirs[i].second) == reading.names[i].size();
  reading.accepted = valid;
  return reading;
}

Reading ReadInPieces(std::string_view body, const ListingLimits& limits, std::uint32_t seed, bool byteByByte,
                     ListingError& error) {
  Reading reading;
  Recorder recorder(reading);
  ListingParser parser(recorder, limits, kExtendedForm);
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t piece = 1;
    if (!byteByByte) {
      seed = seed * 1103515245u + 12345u;
      piece = 1 + (seed >> 16) % 300;
    }
    if (piece > body.size() - at) piece = body.size() - at;
    parser.Feed(body.substr(at, piece));
    at += piece;
  }
  reading.accepted = parser.Finish();
  error = parser.Error();
  return reading;
}

void CheckAccepted(const Reading& reading) {
  FUZZ_CHECK(!reading.dirs.empty());
  for (std::size_t i = 0; i < reading.dirs.size(); ++i) {
    FUZZ_CHECK(reading.dirs[i].second > 0);
    FUZZ_CHECK(static_cast<std::size_t>(reading.dirs[i].second) == reading.names[i].size());
    for (const std::string& name : reading.names[i]) {
      FUZZ_CHECK(!name.empty() && name.front() != '/');
      const std::filesystem::path inside = (std::filesystem::path("/game") / name).lexically_normal();
      const std::string text = inside.string();
      // Inside the folder, and a file rather than the folder or a folder.
      FUZZ_CHECK(text.rfind("/game/", 0) == 0 && text.size() > 6 && text.back() != '/');
      FUZZ_CHECK(std::string_view(name).substr(name.rfind('/') + 1) != ".");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ListingLimits limits;
  std::uint32_t seed = data[0];
  const std::uint8_t flags = data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  // Smaller limits reach every edge with short inputs; the default ones are the client's.
  if (flags & 1) limits.maxBody = body.size() / 2 + (flags >> 4);
  if (flags & 2) {
    limits.maxLine = 8 + (flags >> 3) % 16;
    limits.maxField = 4 + (flags >> 4) % 8;
    limits.maxDirName = (flags >> 5) % 4;
  }

  ListingError whole = ListingError::None, pieces = ListingError::None, bytes = ListingError::None;
  const Reading a = ReadInPieces(body, limits, seed, false, pieces);
  const Reading b = ReadInPieces(body, limits, 0, true, bytes);
  Reading c;
  {
    Recorder recorder(c);
    ListingParser parser(recorder, limits, kExtendedForm);
    parser.Feed(body);
    c.accepted = parser.Finish();
    whole = parser.Error();
  }
  FUZZ_CHECK(a.accepted == c.accepted && b.accepted == c.accepted);
  FUZZ_CHECK(pieces == whole && bytes == whole);
  FUZZ_CHECK(a.events == c.events && b.events == c.events);
  FUZZ_CHECK(c.accepted == (whole == ListingError::None));

  const Reading reference = ReadWhole(body, limits);
  FUZZ_CHECK(reference.accepted == c.accepted);
  if (c.accepted) FUZZ_CHECK(reference.events == c.events);
  if (c.accepted) CheckAccepted(c);
  return 0;
}
