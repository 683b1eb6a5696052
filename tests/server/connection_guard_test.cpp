// The connection guard's admission rules, driven directly: per address, and the fair share of
// each address prefix near the total.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "server/connection_guard.h"

namespace {

sockaddr_storage Address(const std::string& text) {
  sockaddr_storage storage{};
  if (text.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
  }
  return storage;
}

// Opens connections from `address` while the guard admits them, up to `wanted`; how many it took.
class Clients {
 public:
  explicit Clients(ConnectionGuard& guard) : m_guard(guard) {}
  int Open(const std::string& address, int wanted) {
    const sockaddr_storage from = Address(address);
    int opened = 0;
    while (opened < wanted && m_guard.Admit(reinterpret_cast<const sockaddr*>(&from))) {
      m_keys.emplace_back();
      m_guard.Opened(&m_keys.back(), -1, reinterpret_cast<const sockaddr*>(&from));
      ++opened;
    }
    return opened;
  }
  // Ends the first `count` connections opened.
  void Close(int count) {
    for (int i = 0; i < count; ++i) m_guard.Closed(&m_keys[static_cast<std::size_t>(m_closed++)]);
  }

 private:
  ConnectionGuard& m_guard;
  std::deque<char> m_keys;  // one stable address per connection
  int m_closed = 0;
};

TEST(ConnectionGuard, PrefixesAreTheNetworksOfAddresses) {
  const struct {
    const char* address;
    const char* prefix;
  } rows[] = {
      {"203.0.113.7", "203.0.113"},         {"203.0.113.200", "203.0.113"},
      {"::ffff:203.0.113.9", "203.0.113"},  {"2001:db8:0:1::5", "2001:db8:0:1::/64"},
      {"2001:db8:0:1:ffff::1", "2001:db8:0:1::/64"}, {"2001:db8::1", "2001:db8::/64"},
  };
  for (const auto& row : rows) {
    const sockaddr_storage address = Address(row.address);
    EXPECT_EQ(AddressPrefix(reinterpret_cast<const sockaddr*>(&address)), row.prefix) << row.address;
  }
}

// Total 40: below 30 only the per-address limit (8) counts; from 30 on each prefix holding
// connections gets its share of the 30, and a prefix that holds none is always let in.
TEST(ConnectionGuard, NearTheTotalEachPrefixGetsItsShareAndANewOneFindsRoom) {
  GuardSettings settings;
  settings.perAddressLimit = 8;
  settings.totalLimit = 40;
  ConnectionGuard guard(settings);
  Clients flood(guard);
  EXPECT_EQ(flood.Open("10.0.0.1", 20), 8);  // the per-address limit, as before

  // Many addresses of one network: they stop at the fair share, well below the total.
  int taken = 8;
  for (int host = 2; host < 10; ++host) taken += flood.Open("10.0.0." + std::to_string(host), 8);
  EXPECT_EQ(taken, 30);

  // Players from other networks still get in: each new prefix, then up to its share (30 / 3).
  Clients players(guard);
  EXPECT_EQ(players.Open("192.0.2.1", 1), 1);
  EXPECT_EQ(players.Open("2001:db8:0:1::1", 1), 1);
  EXPECT_EQ(players.Open("192.0.2.2", 20), 8);  // its own limit
  EXPECT_EQ(players.Open("192.0.2.3", 20), 1);  // its /24's share: 30 among 3 prefixes
  EXPECT_EQ(flood.Open("10.0.0.10", 1), 0);

  // As the flood's connections end, it may have as many again as its share allows.
  flood.Close(25);
  EXPECT_EQ(flood.Open("10.0.0.11", 8), 8);
}

}  // namespace
