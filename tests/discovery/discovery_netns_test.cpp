// Discovery and DialTarget's discovery step with real broadcasts, inside
// network namespaces the test creates (Linux, root).
#include <gtest/gtest.h>

#include <chrono>

#include "discovery/discovery.h"
#include "netns_lab.h"
#include "transport/conn.h"
#include "transport/socket.h"

namespace nimbrel::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nimbrel::testing::DiscoveryResponder;
using nimbrel::testing::NetnsLab;

class DiscoveryNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    lab_ = std::make_unique<NetnsLab>();
    ASSERT_TRUE(lab_->ok()) << "could not build the namespaces";
  }
  std::unique_ptr<NetnsLab> lab_;
};

// Catches interfaces that are down, loopback or extra addresses handled
// wrongly, and a lost system order.
TEST_F(DiscoveryNetns, BroadcastListFollowsInterfaces) {
  auto list = NetnsLab::In(lab_->Client(), [] { return getBroadcastAddresses(18421); }).get();
  std::vector<std::string> want = {"255.255.255.255:18421", "10.231.1.255:18421", "10.231.5.255:18421",
                                   "10.232.255.255:18421"};
  EXPECT_EQ(list, want);
}

// Catches a wrong request, malformed answers stopping the wait, a later
// answer winning, or the address taken from anywhere but the datagram.
TEST_F(DiscoveryNetns, FirstValidAnswerWins) {
  DiscoveryResponder host(lab_->Host(), 18421,
                          {"hello", "NIMBRL_OFFER:5000", "nimbrl_offer:h:1", "NIMBRL_OFFER:h:x",
                           "NIMBRL_OFFER:my-host:b:7001\n", "NIMBRL_OFFER:my-host:7002"});
  auto got = NetnsLab::In(lab_->Client(), [] { return DiscoverHost(18421, 3s); }).get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "10.231.1.2:7001");
  auto requests = host.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "NIMBRL_DISCOVER");
}

// Catches a discovery that returns early, late, or with another text when
// nobody answers properly.
TEST_F(DiscoveryNetns, NoValidAnswerTimesOut) {
  DiscoveryResponder host(lab_->Host(), 18421, {"NIMBRL_OFFER:5000"});
  auto start = Clock::now();
  auto got = NetnsLab::In(lab_->Client(), [] { return DiscoverHost(18421, 400ms); }).get();
  auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "auto-discovery timed out: no host responded on local network");
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(host.Requests().empty());
}

// Catches DialTarget not running discovery for blank or "auto" targets, or
// dialling / labelling / printing the discovered Host wrongly.
TEST_F(DiscoveryNetns, DialTargetUsesDiscoveredHost) {
  auto listener = NetnsLab::In(lab_->Host(), [] { return transport::TcpListener::Listen("10.231.1.2:0"); }).get();
  ASSERT_TRUE(listener) << listener.error().Message();
  std::string port = std::to_string(listener->Port());
  DiscoveryResponder host(lab_->Host(), 18421, {"NIMBRL_OFFER:my-host:" + port});
  std::string addr = "10.231.1.2:" + port;
  for (const char* target : {"", "   ", "auto", " AuTo\t"}) {
    SCOPED_TRACE(std::string("target=[") + target + "]");
    ::testing::internal::CaptureStdout();
    auto r = NetnsLab::In(lab_->Client(), [target] {
               return transport::DialTarget(Context(), target, "", "abc", 2s, "");
             }).get();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->label, "direct (" + addr + ")");
    EXPECT_EQ(out,
              "[Discovery] Auto-discovering host on local network via UDP beacon...\n"
              "[Discovery] Discovered Host at " + addr + "\n"
              "[Network] Attempting direct connection to " + addr + "...\n");
    auto accepted = listener->Accept();
    ASSERT_TRUE(accepted);
  }
}

// Catches the no-Host, no-relay case failing with the wrong text or without
// waiting out the discovery limit.
TEST_F(DiscoveryNetns, DialTargetWithNobodyAnswering) {
  ::testing::internal::CaptureStdout();
  auto start = Clock::now();
  auto r = NetnsLab::In(lab_->Client(), [] {
             return transport::DialTarget(Context(), "", "", "abc", 2s, "");
           }).get();
  auto took = Clock::now() - start;
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unable to connect to host (both direct and relay connections failed)");
  EXPECT_EQ(out,
            "[Discovery] Auto-discovering host on local network via UDP beacon...\n"
            "[Discovery] No host responded to local LAN broadcast.\n");
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 4s);
}

}  // namespace
}  // namespace nimbrel::discovery
