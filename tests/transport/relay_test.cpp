// The legacy relay handshake and DialTarget's direct and relay steps, against
// small servers on 127.0.0.1. Built for Linux and for Windows (under Wine).
// DialTarget's discovery step broadcasts, so its tests run in network
// namespaces (tests/discovery).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "test_servers.h"
#include "transport/conn.h"
#include "transport/socket.h"

namespace nimbrel::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::OneShotServer;

// A relay that records the join line and answers with `reply`.
struct ScriptedRelay {
  std::promise<std::string> join;
  std::unique_ptr<OneShotServer> server;
  explicit ScriptedRelay(std::string reply, std::chrono::milliseconds hold = 2s) {
    server = std::make_unique<OneShotServer>([this, reply, hold](Stream& s) {
      join.set_value(testing::ReadLine(s));
      testing::WriteText(s, reply);
      testing::DrainUntilClosed(s, hold);
    });
  }
  std::string JoinLine() {
    auto f = join.get_future();
    return f.wait_for(5s) == std::future_status::ready ? f.get() : "<no join line>";
  }
};

// Catches a join line that differs by a byte from the relay's protocol.
TEST(DialRelay, JoinLineBytes) {
  ScriptedRelay relay("OK\n");
  auto r = dialRelay(Context(), relay.server->Addr(), "client", "abc", 2s, "");
  ASSERT_TRUE(r) << r.error().Message();
  std::string line = relay.JoinLine();
  EXPECT_EQ(line, "NIMBRL_RELAY_JOIN client abc \n");
  EXPECT_EQ(line.size(), 30u);
}

// Catches a wrong reading of the relay's one-line reply.
TEST(DialRelay, ReplyTable) {
  struct Row {
    const char* reply;
    const char* error;  // nullptr: accepted
  } rows[] = {
      {"OK\n", nullptr},
      {"OK joined room abc\r\n", nullptr},
      {" \tOK\r\n", nullptr},
      {"OKAY\n", nullptr},
      {"ok\n", "relay rejected connection: ok"},
      {"\n", "relay rejected connection: "},
      {"O\n", "relay rejected connection: O"},
      {"  ERR room not found \r\n", "relay rejected connection: ERR room not found"},
      {"Ok\n", "relay rejected connection: Ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    ScriptedRelay relay(row.reply);
    auto r = dialRelay(Context(), relay.server->Addr(), "client", "abc", 2s, "");
    if (row.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_NE(*r, nullptr);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), row.error);
    }
  }
}

// Catches a relay that closes early being taken for a reply or a time-out.
TEST(DialRelay, EarlyCloseIsEOF) {
  for (const char* partial : {"", "OK"}) {
    SCOPED_TRACE(partial);
    OneShotServer server([partial](Stream& s) {
      testing::ReadLine(s);
      testing::WriteText(s, partial);
    });
    auto r = dialRelay(Context(), server.Addr(), "client", "abc", 5s, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "relay handshake response error: EOF");
    EXPECT_TRUE(r.error().Is(ErrEOF));
  }
}

// Catches a silent relay that blocks forever, or a limit not taken from the
// timeout.
TEST(DialRelay, SilenceTimesOut) {
  std::promise<void> done;
  auto finished = done.get_future().share();
  OneShotServer server([finished](Stream& s) {
    testing::ReadLine(s);
    finished.wait_for(10s);
  });
  auto start = Clock::now();
  auto r = dialRelay(Context(), server.Addr(), "client", "abc", 300ms, "");
  auto took = Clock::now() - start;
  done.set_value();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  const std::string& m = r.error().Message();
  EXPECT_EQ(m.rfind("relay handshake response error: read tcp 127.0.0.1:", 0), 0u) << m;
  EXPECT_EQ(m.substr(m.size() - 13), ": i/o timeout") << m;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

// Catches the handshake's read deadline left on the stream after "OK".
TEST(DialRelay, NoReadDeadlineAfterOK) {
  OneShotServer server([](Stream& s) {
    testing::ReadLine(s);
    testing::WriteText(s, "OK\n");
    // Longer than the handshake's limit below.
    std::this_thread::sleep_for(600ms);
    testing::WriteText(s, "host bytes");
    testing::DrainUntilClosed(s, 5s);
  });
  auto r = dialRelay(Context(), server.Addr(), "client", "abc", 200ms, "");
  ASSERT_TRUE(r) << r.error().Message();
  char buf[10];
  auto s = ReadFull(**r, buf, sizeof buf);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(std::string(buf, 10), "host bytes");
}

// Catches a room that can smuggle a second command or field into the join
// line; the refusal must come before any connection is made.
TEST(DialRelay, RoomWithSpaceOrControlIsRefusedBeforeSending) {
  const char* bad[] = {"ab c", "abc\n", "abc\nNIMBRL_RELAY_JOIN host abc", "a\tb", "a\rb",
                       "a\x7f", "a\xc2\xa0z" /* no-break space */, "a\xc2\x85z" /* NEL */,
                       "a\xe2\x80\xa8z" /* line separator */, "\x01"};
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  for (const char* room : bad) {
    SCOPED_TRACE(room);
    auto r = dialRelay(Context(), listener->Addr(), "client", room, 2s, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("invalid relay room \"", 0), 0u) << r.error().Message();
    EXPECT_NE(r.error().Message().find("white space and control characters are not allowed"),
              std::string::npos);
  }
  // Nothing reached the relay: the first connection it accepts is this one.
  auto probe = DialTcp(Context(), listener->Addr(), 2s);
  ASSERT_TRUE(probe);
  auto first = listener->Accept();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->RemoteAddress(), (*probe)->LocalAddress());
}

// Catches the room check refusing ordinary keys.
TEST(DialRelay, OrdinaryRoomsPass) {
  for (const char* room : {"ABCD-1234-EFGH", "schlüssel", ""}) {
    SCOPED_TRACE(room);
    ScriptedRelay relay("OK\n");
    auto r = dialRelay(Context(), relay.server->Addr(), "client", room, 2s, "");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(relay.JoinLine(), std::string("NIMBRL_RELAY_JOIN client ") + room + " \n");
  }
}

// Catches a failed relay dial reported without its phrase or cause.
TEST(DialRelay, DialFailure) {
  std::string addr;
  {
    auto l = TcpListener::Listen("127.0.0.1:0");
    addr = l->Addr();
  }
  auto r = dialRelay(Context(), addr, "client", "abc", 2s, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("relay dial error: dial tcp " + addr + ": connect", 0), 0u)
      << r.error().Message();

  Context cancelled;
  cancelled.Cancel();
  auto c = dialRelay(cancelled, addr, "client", "abc", 2s, "");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrContextCancelled));
  EXPECT_EQ(c.error().Message().rfind("relay dial error: ", 0), 0u);
}

std::string Capture(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// Catches a direct target that is trimmed, mislabelled or printed wrongly.
TEST(DialTarget, DirectTarget) {
  OneShotServer host([](Stream& s) { testing::DrainUntilClosed(s, 2s); });
  Result<DialResult> r = Error::New("not run");
  std::string out = Capture([&] { r = DialTarget(Context(), host.Addr(), "", "abc", 2s, ""); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->label, "direct (" + host.Addr() + ")");
  EXPECT_EQ(out, "[Network] Attempting direct connection to " + host.Addr() + "...\n");
}

// Catches a relay fall-back that is skipped, mislabelled or printed wrongly.
TEST(DialTarget, FallsBackToRelay) {
  std::string dead;
  {
    auto l = TcpListener::Listen("127.0.0.1:0");
    dead = l->Addr();
  }
  ScriptedRelay relay("OK\n");
  Result<DialResult> r = Error::New("not run");
  std::string out = Capture([&] { r = DialTarget(Context(), dead, relay.server->Addr(), "KEY1", 2s, ""); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->label, "relay (" + relay.server->Addr() + ")");
  EXPECT_EQ(relay.JoinLine(), "NIMBRL_RELAY_JOIN client KEY1 \n");
  std::string first = "[Network] Attempting direct connection to " + dead + "...\n";
  std::string second = "[Network] Direct connection to " + dead + " failed: dial tcp " + dead + ": connect";
  std::string third = "[Network] Falling back to Internet Relay at " + relay.server->Addr() + " (Room: KEY1)...\n";
  ASSERT_EQ(out.rfind(first + second, 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - third.size()), third) << out;
}

// Catches blank relay addresses being dialled, padded ones being trimmed,
// and the final error or lines going wrong when everything fails.
TEST(DialTarget, EverythingFails) {
  std::string dead;
  {
    auto l = TcpListener::Listen("127.0.0.1:0");
    dead = l->Addr();
  }
  Result<DialResult> r = Error::New("not run");
  std::string out = Capture([&] { r = DialTarget(Context(), dead, "   ", "abc", 2s, ""); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unable to connect to host (both direct and relay connections failed)");
  EXPECT_EQ(out.find("Relay"), std::string::npos) << out;

  ScriptedRelay relay("OK\n");
  std::string padded = " " + relay.server->Addr() + " ";
  out = Capture([&] { r = DialTarget(Context(), dead, padded, "abc", 2s, ""); });
  ASSERT_FALSE(r);
  EXPECT_NE(out.find("[Network] Falling back to Internet Relay at " + padded + " (Room: abc)...\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("[Network] Relay connection failed: relay dial error: dial tcp: "), std::string::npos)
      << out;

  // A rejecting relay is printed with its reason.
  ScriptedRelay refusing("NO such room\n");
  out = Capture([&] { r = DialTarget(Context(), dead, refusing.server->Addr(), "abc", 2s, ""); });
  ASSERT_FALSE(r);
  EXPECT_NE(out.find("[Network] Relay connection failed: relay rejected connection: NO such room\n"),
            std::string::npos) << out;
}

}  // namespace
}  // namespace nimbrel::transport
