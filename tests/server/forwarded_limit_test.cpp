// The allowance of each client behind a trusted proxy: who the client is, and its bucket.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/forwarded_limit.h"

namespace {

using Clock = ForwardedLimit::Clock;

TEST(ForwardedLimit, TheClientIsTheEntryTheProxyAppended) {
  const struct {
    std::vector<std::string_view> lines;
    const char* client;
  } rows[] = {
      {{"203.0.113.7"}, "203.0.113.7"},
      {{"10.1.1.1, 203.0.113.7"}, "203.0.113.7"},    // an earlier entry came with the request
      {{"203.0.113.7,10.1.1.1"}, "10.1.1.1"},
      {{"203.0.113.9", " 203.0.113.7 "}, "203.0.113.7"},  // the proxy's own line comes last
      {{"203.0.113.7:5000"}, "203.0.113.7"},
      {{"[2001:db8:0:1::5]:443"}, "2001:db8:0:1::/64"},
      {{"2001:db8:0:1:ffff::9"}, "2001:db8:0:1::/64"},  // a player holds a whole /64
      {{"::ffff:203.0.113.7"}, "203.0.113.7"},
      {{"203.0.113.7, unknown"}, ""},
      {{"203.0.113.7,"}, ""},
      {{}, ""},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto line : row.lines) shown += "[" + std::string(line) + "]";
    EXPECT_EQ(ForwardedClient(row.lines), row.client) << shown;
  }
}

TEST(ForwardedLimit, EachClientHasItsBurstThenItsRate) {
  ForwardedLimit limit(2);  // bursts of 20
  const Clock::time_point start{};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(limit.Take("a", start).allowed) << i;
  const ForwardedLimit::Verdict first = limit.Take("a", start);
  EXPECT_FALSE(first.allowed);
  EXPECT_TRUE(first.startsRefusing);
  EXPECT_EQ(first.retryAfterSeconds, 1u);
  const ForwardedLimit::Verdict again = limit.Take("a", start);
  EXPECT_FALSE(again.allowed);
  EXPECT_FALSE(again.startsRefusing);  // told once per stretch
  EXPECT_TRUE(limit.Take("b", start).allowed);

  // Half a second brings one request back; then the next is refused again, and told again.
  EXPECT_TRUE(limit.Take("a", start + std::chrono::milliseconds(500)).allowed);
  EXPECT_TRUE(limit.Take("a", start + std::chrono::milliseconds(500)).startsRefusing);
  // Ten seconds refill the whole burst, and no more.
  const Clock::time_point later = start + std::chrono::seconds(60);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(limit.Take("a", later).allowed) << i;
  EXPECT_FALSE(limit.Take("a", later).allowed);
}

TEST(ForwardedLimit, ASprayOfAddressesForgetsTheLongestUnseen) {
  ForwardedLimit limit(1, 3);
  const Clock::time_point now{};
  for (int i = 0; i < 10; ++i) limit.Take("a", now);
  EXPECT_FALSE(limit.Take("a", now).allowed);
  for (const char* client : {"b", "c"}) limit.Take(client, now);
  EXPECT_FALSE(limit.Take("a", now).allowed);  // seen again: the latest
  for (int i = 0; i < 1000; ++i) limit.Take("spray" + std::to_string(i), now);
  EXPECT_EQ(limit.Clients(), 3u);
  EXPECT_TRUE(limit.Take("a", now).allowed);  // forgotten, as the table holds only so many
}

}  // namespace
