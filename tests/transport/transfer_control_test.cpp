// The limits of a transfer and its rate floor, and the query encoding: pure logic, no network.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "protocol/query_encoding.h"
#include "transport/transfer_control.h"

namespace {

using namespace std::chrono_literals;
using internet::RateFloor;

TEST(RateFloor, JudgesTheBytesOfTheLastWindowOfWaiting) {
  struct Step {
    std::chrono::milliseconds waited;
    std::uint64_t bytes;
    bool stalled;  // after the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Window 10 s, floor 100 bytes a second: a window must move 1000 bytes.
  const Case cases[] = {
      {"silence within the first window is not judged", {{9s, 0, false}}},
      {"silence for a whole window stalls", {{9s, 0, false}, {1s, 0, true}}},
      {"one long wait without a byte stalls", {{25s, 0, true}}},
      {"enough bytes early keep the first window alive", {{1s, 1000, false}, {9s, 0, false}}},
      {"a trickle under the floor stalls whatever it keeps alive",
       {{2s, 150, false}, {2s, 150, false}, {2s, 150, false}, {2s, 150, false}, {2s, 150, true}}},
      {"a trickle at the floor is live", {{2s, 250, false}, {2s, 250, false}, {2s, 250, false},
                                          {2s, 250, false}, {2s, 250, false}, {2s, 250, false}}},
      {"an early burst no longer counts once its window has passed",
       {{1s, 100000, false}, {9s, 0, false}, {2s, 0, true}}},
      {"a burst after a silence revives the transfer", {{12s, 0, true}, {1s, 5000, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateFloor floor(10s, 100);
    for (const Step& step : c.steps) {
      floor.Record(step.waited, step.bytes);
      EXPECT_EQ(floor.Stalled(), step.stalled);
    }
  }
}

TEST(TransferLimits, KnobsReplaceTheDefaultsOnlyWhenWellFormed) {
  const internet::TransferLimits defaults;
  EXPECT_EQ(defaults.connect, 30s);
  EXPECT_EQ(defaults.header, 60s);
  EXPECT_EQ(defaults.stallWindow, 60s);
  EXPECT_EQ(defaults.floorBytesPerSecond, 1024u);

  std::map<std::string, std::string> knobs = {{"KESTRUNE_CONNECT_SECONDS", "3"},
                                              {"KESTRUNE_HEADER_SECONDS", "4"},
                                              {"KESTRUNE_STALL_SECONDS", "5"},
                                              {"KESTRUNE_STALL_FLOOR", "6"}};
  auto lookup = [&](const char* name) -> const char* {
    const auto found = knobs.find(name);
    return found == knobs.end() ? nullptr : found->second.c_str();
  };
  internet::TransferLimits limits = internet::TransferLimitsFrom(lookup);
  EXPECT_EQ(limits.connect, 3s);
  EXPECT_EQ(limits.header, 4s);
  EXPECT_EQ(limits.stallWindow, 5s);
  EXPECT_EQ(limits.floorBytesPerSecond, 6u);

  knobs = {{"KESTRUNE_CONNECT_SECONDS", "0"},
           {"KESTRUNE_HEADER_SECONDS", "-1"},
           {"KESTRUNE_STALL_SECONDS", "2x"},
           {"KESTRUNE_STALL_FLOOR", ""}};
  limits = internet::TransferLimitsFrom(lookup);
  EXPECT_EQ(limits.connect, defaults.connect);
  EXPECT_EQ(limits.header, defaults.header);
  EXPECT_EQ(limits.stallWindow, defaults.stallWindow);
  EXPECT_EQ(limits.floorBytesPerSecond, defaults.floorBytesPerSecond);
}

TEST(QueryEncoding, EncodesWhatARequestLineCannotCarryAndNothingElse) {
  const std::pair<std::string, std::string> rows[] = {
      {"Alpha", "Alpha"},
      {"maps/level_1-final.v2~(copy).pak", "maps/level_1-final.v2~(copy).pak"},  // plain names as they are
      {"a b", "a%20b"},
      {"100%&#+=?", "100%25%26%23%2B%3D%3F"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\x01\x7f\x80\xff", 4), "%01%7F%80%FF"},
      {"!$'()*,;:@[]", "!$'()*,;:@[]"},
  };
  for (const auto& [value, encoded] : rows) {
    SCOPED_TRACE(value);
    EXPECT_EQ(EncodeQueryValue(value), encoded);
  }
  for (int byte = 0; byte < 256; ++byte) {
    const std::string encoded = EncodeQueryValue(std::string(1, static_cast<char>(byte)));
    // What goes out is only visible ASCII that a request line may carry.
    for (const char c : encoded) {
      EXPECT_TRUE(c > 0x20 && c < 0x7F && std::string("\"<>\\^`{|}").find(c) == std::string::npos) << byte;
    }
  }
}

}  // namespace
