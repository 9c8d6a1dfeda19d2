// TCP streams, dialing and listening over real loopback sockets. Built for
// Linux and for Windows (run under Wine).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "test_servers.h"
#include "transport/socket.h"

namespace nimbrel::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::OneShotServer;

// A listener whose queue is full: connects to it hang until their limit.
struct BlackHole {
  TcpListener listener = *TcpListener::Listen("127.0.0.1:0", 0);
  std::vector<std::unique_ptr<Stream>> fillers;
  BlackHole() {
    // Fill the queue; the first few connects complete, then they hang.
    for (int i = 0; i < 8; ++i) {
      auto c = DialTcp(Context(), listener.Addr(), 300ms);
      if (!c) break;
      fillers.push_back(std::move(*c));
    }
  }
};

// Catches address splitting that accepts bad forms or mangles IPv6.
TEST(SplitHostPort, Table) {
  struct Row {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  } rows[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {":9", "", "9", nullptr},
      {"example.org:http", "example.org", "http", nullptr},
      {"127.0.0.1", nullptr, nullptr, "address 127.0.0.1: missing port in address"},
      {"fe80::1:80", nullptr, nullptr, "address fe80::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = SplitHostPort(r.in);
    if (r.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), r.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->host, r.host);
      EXPECT_EQ(got->port, r.port);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "5"), "[::1]:5");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "5"), "10.0.0.1:5");
}

// Catches a broken byte path or wrong address texts on a connected pair.
TEST(TcpStream, RoundTripAndAddresses) {
  std::promise<std::string> seen;
  OneShotServer server([&](Stream& s) {
    seen.set_value(s.RemoteAddress());
    char buf[5];
    if (ReadFull(s, buf, 5)) (void)s.Write(buf, 5);
  });
  auto conn = DialTcp(Context(), server.Addr(), 2s);
  ASSERT_TRUE(conn) << conn.error().Message();
  Stream& c = **conn;
  EXPECT_EQ(c.RemoteAddress(), server.Addr());
  EXPECT_EQ(c.LocalAddress().rfind("127.0.0.1:", 0), 0u) << c.LocalAddress();
  ASSERT_TRUE(c.Write("hello", 5));
  char buf[5];
  ASSERT_TRUE(ReadFull(c, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), c.LocalAddress());
}

// Catches an end of stream reported as an error or as zero bytes read.
TEST(TcpStream, PeerCloseIsEOF) {
  OneShotServer server([](Stream& s) { testing::WriteText(s, "x"); });
  auto conn = DialTcp(Context(), server.Addr(), 2s);
  ASSERT_TRUE(conn);
  char buf[4];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  auto end = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEOF)) << end.error().Message();
  EXPECT_EQ(end.error().Message(), "EOF");
}

// Catches a read deadline that is ignored, fires early, or sticks after
// being cleared.
TEST(TcpStream, ReadDeadline) {
  std::promise<void> release;
  auto released = release.get_future().share();
  OneShotServer server([released](Stream& s) {
    released.wait_for(10s);
    testing::WriteText(s, "late");
  });
  auto conn = DialTcp(Context(), server.Addr(), 2s);
  ASSERT_TRUE(conn);
  Stream& c = **conn;
  auto start = Clock::now();
  ASSERT_TRUE(c.SetReadDeadline(Clock::now() + 200ms));
  char buf[8];
  auto r = c.Read(buf, sizeof buf);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  EXPECT_EQ(r.error().Message(),
            "read tcp " + c.LocalAddress() + "->" + c.RemoteAddress() + ": i/o timeout");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);

  ASSERT_TRUE(c.SetReadDeadline(kNoDeadline));
  release.set_value();
  ASSERT_TRUE(ReadFull(c, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "late");
}

// Catches a Close from another thread that leaves a blocked Read hanging.
TEST(TcpStream, CloseFromAnotherThreadEndsBlockedRead) {
  std::promise<void> done;
  auto finished = done.get_future().share();
  OneShotServer server([finished](Stream&) { finished.wait_for(10s); });
  auto conn = DialTcp(Context(), server.Addr(), 2s);
  ASSERT_TRUE(conn);
  Stream& c = **conn;
  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return c.Read(buf, sizeof buf);
  });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  auto start = Clock::now();
  ASSERT_TRUE(c.Close());
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 1s);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().Message();
  EXPECT_TRUE(c.Close());  // a second close is harmless
  char b;
  EXPECT_TRUE(c.Write(&b, 1).error().Is(ErrClosed));
  done.set_value();
}

// Catches a refused connect reported without its cause or address.
TEST(DialTcp, RefusedNamesAddressAndCause) {
  std::string addr;
  {
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = l->Addr();
  }  // closed: nothing listens there now
  auto r = DialTcp(Context(), addr, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("dial tcp " + addr + ": connect", 0), 0u)
      << r.error().Message();
}

// Catches bad addresses that reach the resolver or crash instead of failing.
TEST(DialTcp, BadAddresses) {
  for (const char* a : {"127.0.0.1", "127.0.0.1:99999", "fe80::1:80"}) {
    SCOPED_TRACE(a);
    auto r = DialTcp(Context(), a, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("dial tcp: ", 0), 0u) << r.error().Message();
  }
}

// Catches a connect time limit that is not enforced.
TEST(DialTcp, TimeLimit) {
  BlackHole hole;
  auto start = Clock::now();
  auto r = DialTcp(Context(), hole.listener.Addr(), 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "dial tcp " + hole.listener.Addr() + ": i/o timeout");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

// Catches a dial in flight that ignores its context being cancelled.
TEST(DialTcp, CancelEndsDialAtOnce) {
  BlackHole hole;
  Context ctx;
  auto dial = std::async(std::launch::async, [&] { return DialTcp(ctx, hole.listener.Addr(), 30s); });
  EXPECT_EQ(dial.wait_for(200ms), std::future_status::timeout);
  auto start = Clock::now();
  ctx.Cancel();
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 200ms);
  auto r = dial.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCancelled)) << r.error().Message();
}

// Catches a dial that starts although its context is already cancelled.
TEST(DialTcp, AlreadyCancelled) {
  OneShotServer server([](Stream&) {});
  Context ctx;
  ctx.Cancel();
  auto r = DialTcp(ctx, server.Addr(), 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCancelled));
}

// Catches an Accept that a Close or a cancel from another thread cannot end.
TEST(TcpListener, AcceptEndsOnCloseAndCancel) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  Context ctx;
  auto a = std::async(std::launch::async, [&] { return l->Accept(ctx); });
  EXPECT_EQ(a.wait_for(100ms), std::future_status::timeout);
  ctx.Cancel();
  ASSERT_EQ(a.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(a.get().error().Is(ErrContextCancelled));

  auto b = std::async(std::launch::async, [&] { return l->Accept(); });
  EXPECT_EQ(b.wait_for(100ms), std::future_status::timeout);
  l->Close();
  ASSERT_EQ(b.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(b.get().error().Is(ErrClosed));
}

}  // namespace
}  // namespace nimbrel::transport
