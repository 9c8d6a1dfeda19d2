// The TLS client against real TLS servers on 127.0.0.1 (tls_fixture.py):
// OpenSSL on Linux, Schannel on Windows (run under Wine against the same
// Linux servers, which a CTest fixture starts and names in
// NIMBREL_TLS_FIXTURE_DIR).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "test_servers.h"
#include "tls_fixture.h"
#include "transport/socket.h"
#include "transport/tls.h"

namespace nimbrel::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::OneShotServer;

std::map<std::string, std::string>* g_fixture = nullptr;

class FixtureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* dir = std::getenv("NIMBREL_TLS_FIXTURE_DIR");
    if (dir != nullptr && *dir != '\0') {
      dir_ = dir;
    } else {
#ifdef _WIN32
      FAIL() << "NIMBREL_TLS_FIXTURE_DIR is not set (the CTest fixture starts the servers)";
#else
      char tmpl[] = "/tmp/nimbrel-tls-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      own_ = true;
      std::string cmd = std::string("python3 '") + NIMBREL_TLS_FIXTURE_SCRIPT + "' start '" + dir_ + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
#endif
    }
    fixture_ = testing::ReadFixtureFile(dir_ + "/ports");
    ASSERT_TRUE(fixture_.count("modern")) << "no servers listed in " << dir_ << "/ports";
    g_fixture = &fixture_;
  }
  void TearDown() override {
#ifndef _WIN32
    if (own_) {
      std::string cmd = std::string("python3 '") + NIMBREL_TLS_FIXTURE_SCRIPT + "' stop '" + dir_ + "'";
      (void)std::system(cmd.c_str());
      std::system(("rm -rf '" + dir_ + "'").c_str());
    }
#endif
  }

 private:
  std::string dir_;
  bool own_ = false;
  std::map<std::string, std::string> fixture_;
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new FixtureEnvironment);

std::string Server(const std::string& name) { return "127.0.0.1:" + (*g_fixture)[name]; }

std::string Hex(const crypto::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::unique_ptr<Stream> Dial(const std::string& addr) {
  auto c = DialTcp(Context(), addr, 5s);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

void ExpectEcho(Stream& s, const std::string& text) {
  ASSERT_TRUE(s.Write(text.data(), text.size()));
  std::string got(text.size(), '\0');
  ASSERT_TRUE(ReadFull(s, got.data(), got.size()));
  EXPECT_EQ(got, text);
}

// Catches a client that fails against, or mis-reports, TLS 1.2 and 1.3 Hosts,
// and a fingerprint taken from the wrong bytes.
TEST(WrapClientTLS, ModernAndTls12Servers) {
  for (const char* name : {"modern", "tls12"}) {
    SCOPED_TRACE(name);
    auto tcp = Dial(Server(name));
    ASSERT_TRUE(tcp);
    Stream* raw = tcp.get();
    auto tls = WrapClientTLS(tcp);
    ASSERT_TRUE(tls) << tls.error().Message();
    EXPECT_EQ(tcp, nullptr);  // ownership moved into the TLS stream
    EXPECT_EQ(Hex((*tls)->PeerCertificateSha256()), (*g_fixture)["modern_sha256"]);
    if (std::string(name) == "tls12") {
      EXPECT_EQ((*tls)->Version(), "TLS 1.2");
    } else {
#ifdef _WIN32
      EXPECT_TRUE((*tls)->Version() == "TLS 1.2" || (*tls)->Version() == "TLS 1.3");
#else
      EXPECT_EQ((*tls)->Version(), "TLS 1.3");
#endif
    }
    EXPECT_EQ((*tls)->RemoteAddress(), Server(name));
    ExpectEcho(**tls, "hello over tls");
    // Closing the TLS stream closes the stream beneath.
    ASSERT_TRUE((*tls)->Close());
    char b;
    auto r = raw->Read(&b, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrClosed));
  }
}

// Catches a client that lets a Host offering only TLS 1.1 through, or that
// closes or takes the caller's stream on a failed handshake.
TEST(WrapClientTLS, RefusesTls11AndLeavesStreamWithCaller) {
  auto tcp = Dial(Server("tls11"));
  ASSERT_TRUE(tcp);
  auto tls = WrapClientTLS(tcp);
  ASSERT_FALSE(tls);
  EXPECT_FALSE(tls.error().Message().empty());
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(tcp->SetReadDeadline(Clock::now() + 300ms));
  char buf[64];
  auto r = tcp->Read(buf, sizeof buf);
  if (!r) {
    EXPECT_FALSE(r.error().Is(ErrClosed)) << r.error().Message();
  }
}

// Catches certificate verification sneaking in: expired, self-signed and
// foreign-named certificates are all taken.
TEST(WrapClientTLS, AcceptsExpiredCertificate) {
  auto tcp = Dial(Server("expired"));
  ASSERT_TRUE(tcp);
  auto tls = WrapClientTLS(tcp);
  ASSERT_TRUE(tls) << tls.error().Message();
  ExpectEcho(**tls, "x");
}

// Catches a pump that corrupts, reorders or deadlocks data when one thread
// writes while another reads.
TEST(WrapClientTLS, LargeFullDuplexTransfer) {
  auto tcp = Dial(Server("modern"));
  ASSERT_TRUE(tcp);
  auto tls = WrapClientTLS(tcp);
  ASSERT_TRUE(tls) << tls.error().Message();
  Stream& s = **tls;
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  auto writer = std::async(std::launch::async, [&] {
    for (std::size_t off = 0; off < data.size(); off += 100000) {
      auto s2 = s.Write(data.data() + off, std::min<std::size_t>(100000, data.size() - off));
      if (!s2) return s2;
    }
    return Status(Ok);
  });
  ASSERT_TRUE(s.SetReadDeadline(Clock::now() + 60s));
  std::string got(data.size(), '\0');
  auto r = ReadFull(s, got.data(), got.size());
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(got == data);
}

// Catches a TLS Close from another thread that leaves a blocked Read hanging.
TEST(WrapClientTLS, CloseEndsBlockedRead) {
  auto tcp = Dial(Server("modern"));
  ASSERT_TRUE(tcp);
  auto tls = WrapClientTLS(tcp);
  ASSERT_TRUE(tls) << tls.error().Message();
  Stream& s = **tls;
  auto reader = std::async(std::launch::async, [&] {
    char b[16];
    return s.Read(b, sizeof b);
  });
  EXPECT_EQ(reader.wait_for(150ms), std::future_status::timeout);
  auto start = Clock::now();
  ASSERT_TRUE(s.Close());
  ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 1s);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().Message();
}

// Catches a TLS read deadline that is not passed to the stream beneath.
TEST(WrapClientTLS, ReadDeadline) {
  auto tcp = Dial(Server("modern"));
  ASSERT_TRUE(tcp);
  auto tls = WrapClientTLS(tcp);
  ASSERT_TRUE(tls);
  ASSERT_TRUE((*tls)->SetReadDeadline(Clock::now() + 200ms));
  char b[4];
  auto r = (*tls)->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
  // The stream stays usable once the deadline is lifted.
  ASSERT_TRUE((*tls)->SetReadDeadline(kNoDeadline));
  ExpectEcho(**tls, "still fine");
}

// Catches a handshake that cannot be ended by closing the stream beneath
// (the push's cancel hook), or that swallows the caller's stream then.
TEST(WrapClientTLS, ClosingStreamEndsHandshake) {
  std::promise<void> done;
  auto finished = done.get_future().share();
  OneShotServer silent([finished](Stream&) { finished.wait_for(10s); });
  auto tcp = Dial(silent.Addr());
  ASSERT_TRUE(tcp);
  Stream* raw = tcp.get();
  auto hs = std::async(std::launch::async, [&] { return WrapClientTLS(tcp); });
  EXPECT_EQ(hs.wait_for(200ms), std::future_status::timeout);
  auto start = Clock::now();
  ASSERT_TRUE(raw->Close());
  ASSERT_EQ(hs.wait_for(3s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(hs.get());
  EXPECT_EQ(tcp.get(), raw);
  done.set_value();
}

// Catches a handshake that accepts a peer speaking something else.
TEST(WrapClientTLS, NonTlsPeerFails) {
  OneShotServer http([](Stream& s) {
    char buf[512];
    (void)s.Read(buf, sizeof buf);
    testing::WriteText(s, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    testing::DrainUntilClosed(s, 3s);
  });
  auto tcp = Dial(http.Addr());
  ASSERT_TRUE(tcp);
  auto tls = WrapClientTLS(tcp);
  ASSERT_FALSE(tls);
  EXPECT_NE(tcp, nullptr);
}

// The extension types of a ClientHello record, or an empty list when the
// bytes are not one.
std::vector<int> ClientHelloExtensions(const std::string& rec) {
  auto u8 = [&](std::size_t i) { return i < rec.size() ? static_cast<unsigned char>(rec[i]) : 0u; };
  auto u16 = [&](std::size_t i) { return static_cast<int>(u8(i) << 8 | u8(i + 1)); };
  std::vector<int> out;
  if (u8(0) != 22 || u8(5) != 1) return out;
  std::size_t p = 5 + 4 + 2 + 32;
  p += 1 + u8(p);        // session id
  p += 2 + u16(p);       // cipher suites
  p += 1 + u8(p);        // compression methods
  std::size_t end = p + 2 + u16(p);
  for (p += 2; p + 4 <= end && p + 4 <= rec.size(); p += 4 + u16(p + 2)) out.push_back(u16(p));
  return out;
}

// Catches a server name (SNI) or ALPN offer in the client's hello.
TEST(WrapClientTLS, HelloCarriesNoServerNameOrAlpn) {
  std::promise<std::string> hello;
  OneShotServer capture([&](Stream& s) {
    std::string rec(5, '\0');
    if (!ReadFull(s, rec.data(), 5)) return hello.set_value("");
    std::size_t len = static_cast<unsigned char>(rec[3]) << 8 | static_cast<unsigned char>(rec[4]);
    rec.resize(5 + len);
    if (!ReadFull(s, rec.data() + 5, len)) return hello.set_value("");
    hello.set_value(rec);
  });
  auto tcp = Dial(capture.Addr());
  ASSERT_TRUE(tcp);
  auto hs = std::async(std::launch::async, [&] { return WrapClientTLS(tcp); });
  auto f = hello.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto exts = ClientHelloExtensions(f.get());
  ASSERT_FALSE(exts.empty());
  EXPECT_EQ(std::count(exts.begin(), exts.end(), 0), 0) << "server_name sent";
  EXPECT_EQ(std::count(exts.begin(), exts.end(), 16), 0) << "ALPN sent";
  capture.Stop();
  ASSERT_EQ(hs.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(hs.get());
}

}  // namespace
}  // namespace nimbrel::transport
