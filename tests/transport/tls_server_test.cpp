// The Host side of TLS (Linux): the server handshake against our own client,
// and the identity kept on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "transport/socket.h"
#include "transport/tls.h"
#include "transport/tls_server.h"

namespace nimbrel::transport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/nimbrel-tls-id-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Catches a server handshake that fails against our client, a fingerprint
// that differs between the two sides, or data lost in either direction.
TEST(AcceptServerTLS, TalksToWrapClientTLS) {
  auto id = CreateSelfSignedIdentity();
  ASSERT_TRUE(id) << id.error().Message();
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto server = std::async(std::launch::async, [&]() -> Result<std::string> {
    auto conn = listener->Accept();
    if (!conn) return conn.error();
    auto tls = AcceptServerTLS(std::move(*conn), *id);
    if (!tls) return tls.error();
    char buf[4];
    if (auto s = ReadFull(**tls, buf, 4); !s) return s.error();
    if (auto s = (*tls)->Write("pong", 4); !s) return s.error();
    char end;
    auto r = (*tls)->Read(&end, 1);  // the client's close_notify ends the stream
    return r ? std::string("more data") : r.error().Message() + "|" + (*tls)->Version() + "|" +
                                              std::string(buf, 4);
  });
  auto tcp = DialTcp(Context(), listener->Addr(), 2s);
  ASSERT_TRUE(tcp);
  auto tls = WrapClientTLS(*tcp);
  ASSERT_TRUE(tls) << tls.error().Message();
  EXPECT_EQ((*tls)->Version(), "TLS 1.3");
  auto want = CertificateSha256(*id);
  ASSERT_TRUE(want);
  EXPECT_EQ((*tls)->PeerCertificateSha256(), *want);
  ASSERT_TRUE((*tls)->Write("ping", 4));
  char buf[4];
  ASSERT_TRUE(ReadFull(**tls, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "pong");
  ASSERT_TRUE((*tls)->Close());
  ASSERT_EQ(server.wait_for(10s), std::future_status::ready);
  auto got = server.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "EOF|TLS 1.3|ping");
}

// Catches an identity that changes across restarts, or a key left readable
// by others.
TEST(LoadOrCreateSelfSignedIdentity, StableAndPrivate) {
  TempDir dir;
  std::string state = (dir.path / "state").string();
  auto first = LoadOrCreateSelfSignedIdentity(state);
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st;
  ASSERT_EQ(::stat((state + "/host-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  auto second = LoadOrCreateSelfSignedIdentity(state);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->certificate_pem, first->certificate_pem);
  EXPECT_EQ(second->private_key_pem, first->private_key_pem);
}

// Catches a damaged or half-present identity being replaced silently.
TEST(LoadOrCreateSelfSignedIdentity, DamagedIdentityIsAnError) {
  TempDir dir;
  std::string state = dir.path.string();
  ASSERT_TRUE(LoadOrCreateSelfSignedIdentity(state));
  fs::remove(dir.path / "host-key.pem");
  auto half = LoadOrCreateSelfSignedIdentity(state);
  ASSERT_FALSE(half);
  EXPECT_NE(half.error().Message().find("incomplete"), std::string::npos) << half.error().Message();

  std::ofstream(dir.path / "host-key.pem") << "not a key";
  auto bad = LoadOrCreateSelfSignedIdentity(state);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("unusable"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace nimbrel::transport
