// Discovery's pure rules: reading answers and building the destination list.
// Built for Linux and for Windows (under Wine), where it also lists the real
// interfaces (nothing is sent).
#include <gtest/gtest.h>

#include "discovery/discovery.h"

namespace nimbrel::discovery {
namespace {

// Catches answers accepted that must be ignored, or a wrong port taken.
TEST(ParseOffer, Table) {
  struct Row {
    const char* datagram;
    const char* port;  // nullptr: ignored
  } rows[] = {
      {"NIMBRL_OFFER:myhost:5000", "5000"},
      {"NIMBRL_OFFER:myhost:5000\n", "5000"},
      {"  NIMBRL_OFFER:a:b:c:7001 \r\n", "7001"},
      {"NIMBRL_OFFER::9", "9"},
      {"NIMBRL_OFFER:h:+80", "+80"},
      {"NIMBRL_OFFER:h:-1", "-1"},
      {"NIMBRL_OFFER:5000", nullptr},
      {"NIMBRL_OFFER:", nullptr},
      {"NIMBRL_OFFER:h:", nullptr},
      {"NIMBRL_OFFER:h:50a", nullptr},
      {"NIMBRL_OFFER:h:+", nullptr},
      {"NIMBRL_OFFER:h:5 0", nullptr},
      {"NIMBRL_OFFER:h:99999999999999999999", nullptr},
      {"nimbrl_offer:h:5000", nullptr},
      {"NIMBRL_DISCOVER", nullptr},
      {"", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.datagram);
    auto got = ParseOffer(r.datagram);
    if (r.port == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, r.port);
    }
  }
}

InterfaceAddress V4(std::vector<std::uint8_t> ip, std::vector<std::uint8_t> mask) {
  return {std::move(ip), std::move(mask)};
}

// Catches down or loopback interfaces included, non-IPv4 networks included,
// a wrong broadcast computation, a lost order or de-duplication.
TEST(BroadcastAddressesFrom, Rules) {
  std::vector<std::uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 172, mapped[13] = 16, mapped[14] = 5, mapped[15] = 9;
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 1;
  std::vector<NetInterface> ifs = {
      {"lo", true, true, true, {V4({127, 0, 0, 1}, {255, 0, 0, 0})}},
      {"eth0", true, false, true,
       {V4({192, 168, 1, 20}, {255, 255, 255, 0}), {v6, std::vector<std::uint8_t>(16, 0xff)},
        V4({10, 1, 2, 3}, {255, 255, 0, 0})}},
      {"eth1", false, false, true, {V4({10, 9, 9, 9}, {255, 255, 255, 0})}},
      {"eth2", true, false, true,
       {V4({192, 168, 1, 77}, {255, 255, 255, 0}), {mapped, {255, 255, 240, 0}},
        {mapped, std::vector<std::uint8_t>(16, 0xff)}, V4({10, 0, 0, 1}, {})}},
      {"eth3", true, false, false, {}},
  };
  auto got = BroadcastAddressesFrom(ifs, 18421);
  std::vector<std::string> want = {"255.255.255.255:18421", "192.168.1.255:18421", "10.1.255.255:18421",
                                   "192.168.1.255:18421", "172.16.15.255:18421"};
  EXPECT_EQ(got, want);
}

// Catches a listing failure that loses the limited broadcast address.
TEST(BroadcastAddressesFrom, ListingFailureKeepsLimitedBroadcast) {
  Result<std::vector<NetInterface>> failed = Error::New("no interfaces");
  EXPECT_EQ(BroadcastAddressesFrom(failed, 7), std::vector<std::string>{"255.255.255.255:7"});
}

// Catches the system listing failing or the limited broadcast not first.
TEST(GetBroadcastAddresses, RealInterfaces) {
  auto ifs = ListInterfaces();
  ASSERT_TRUE(ifs) << ifs.error().Message();
  EXPECT_FALSE(ifs->empty());
  auto list = getBroadcastAddresses(18421);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), "255.255.255.255:18421");
  for (const auto& a : list) EXPECT_EQ(a.substr(a.size() - 6), ":18421") << a;
}

}  // namespace
}  // namespace nimbrel::discovery
