// The limits of a transfer and its rate floor: pure logic, no network.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "transport/transfer_control.h"

namespace {

using namespace std::chrono_literals;
using internet::RateFloor;

// Each case replays waits and byte counts into a floor and checks Stalled after every step. The
// expectations count only the bytes of the last window and give no verdict before a whole window
// has passed. For example, 150 bytes every 2 s is 750 bytes in 10 s, under the 1000 needed, so the
// fifth step stalls. At 250 bytes every 2 s the total is 1250, and the floor stays live.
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
    // A new floor for each case, so no bytes or waiting carry over from the case before.
    RateFloor floor(10s, 100);
    for (const Step& step : c.steps) {
      floor.Record(step.waited, step.bytes);
      EXPECT_EQ(floor.Stalled(), step.stalled);
    }
  }
}

// Checks the defaults, then that well-formed knobs replace every one of them, then that malformed
// knobs leave each field at its default.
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
  // Answers names from the map and gives null for an absent one; knobs is captured by reference,
  // so the reassignment below changes what the second call reads.
  auto lookup = [&](const char* name) -> const char* {
    const auto found = knobs.find(name);
    return found == knobs.end() ? nullptr : found->second.c_str();
  };
  internet::TransferLimits limits = internet::TransferLimitsFrom(lookup);
  EXPECT_EQ(limits.connect, 3s);
  EXPECT_EQ(limits.header, 4s);
  EXPECT_EQ(limits.stallWindow, 5s);
  EXPECT_EQ(limits.floorBytesPerSecond, 6u);

  // Each value is malformed in its own way: zero, negative, trailing text, and empty.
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

}  // namespace
