#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <cstdlib>
#endif

namespace nimbrel::crypto {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr std::string_view kUnprotectFailed =
    "failed to decrypt password with Windows DPAPI (permission denied or different user account)";

// On Linux the per-user key lives under XDG_CONFIG_HOME, which each test
// points at a fresh folder of its own.
class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("nimbrel-secret-test-" + std::to_string(rd()));
    fs::create_directories(dir_);
    UseKeyHome("a");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void UseKeyHome(const std::string& name) {
#ifndef _WIN32
    ::setenv("XDG_CONFIG_HOME", (dir_ / name).c_str(), 1);
#endif
  }
  fs::path KeyFile(const std::string& name) const { return dir_ / name / "nimbrel" / "secret.key"; }

  fs::path dir_;
};

// Catches the empty and plain-text cases reaching the platform API or
// being altered: they must pass through exactly.
TEST_F(SecretTest, EmptyAndUnprefixedValuesPassThrough) {
  auto e = EncryptSecret("");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ENC:DPAPI:", ""},
      {"enc:dpapi:QUJD", "enc:dpapi:QUJD"},
      {"ENC:DPAP", "ENC:DPAP"},
      {"short", "short"},
      {"hunter2 is my password", "hunter2 is my password"},
      {" ENC:DPAPI:QUJD", " ENC:DPAPI:QUJD"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto d = DecryptSecret(in);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(*d, out);
  }
#ifndef _WIN32
  // None of this needs, or creates, a key.
  EXPECT_FALSE(fs::exists(KeyFile("a")));
#endif
}

// Catches a protection that loses bytes (non-ASCII, NUL, long input), a
// stored form that is not prefix + standard base64, or a fixed nonce that
// makes two protections of one password equal.
TEST_F(SecretTest, RoundTripsAndNeverRepeats) {
  const std::string passwords[] = {
      "a", "s3cret", "p\xC3\xA4ssw\xC3\xB6rd \xE2\x9C\x93", "with\0nul"s, std::string(5000, 'x'),
  };
  for (const auto& pwd : passwords) {
    SCOPED_TRACE(pwd.substr(0, 20));
    auto first = EncryptSecret(pwd);
    ASSERT_TRUE(first) << first.error().Message();
    auto second = EncryptSecret(pwd);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_NE(*first, *second);
    for (const std::string& stored : {*first, *second}) {
      ASSERT_TRUE(stored.starts_with(kStoredSecretPrefix));
      auto raw = Base64Decode(std::string_view(stored).substr(kStoredSecretPrefix.size()));
      ASSERT_TRUE(raw) << raw.error().Message();
      if (pwd.size() >= 6) EXPECT_EQ(raw->find(pwd), std::string::npos);  // not in the clear
      auto back = DecryptSecret(stored);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, pwd);
    }
  }
}

// Catches a damaged blob accepted (or answered with a different text), and
// bad base64 reported as a protection failure instead of the decoder's
// error.
TEST_F(SecretTest, DamagedValuesFail) {
  auto stored = EncryptSecret("s3cret");
  ASSERT_TRUE(stored);
  auto raw = Base64Decode(std::string_view(*stored).substr(kStoredSecretPrefix.size()));
  ASSERT_TRUE(raw);
  // The end of the blob: cipher text and its authentication on every
  // platform (Wine's DPAPI leaves parts of its own header unchecked).
  std::vector<std::size_t> offsets = {raw->size() - 20, raw->size() - 1};
#ifndef _WIN32
  offsets.push_back(0);  // our version byte
  offsets.push_back(5);  // the nonce
#endif
  std::vector<std::string> damaged;
  for (std::size_t at : offsets) {
    std::string copy = *raw;
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    damaged.push_back(copy);
  }
  damaged.push_back(raw->substr(0, raw->size() - 1));
  damaged.push_back(std::string(3, '\x01'));
  for (const auto& d : damaged) {
    SCOPED_TRACE(HexLower(d.data(), d.size()));
    auto r = DecryptSecret(std::string(kStoredSecretPrefix) + Base64Encode(d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kUnprotectFailed);
  }

  auto bad = DecryptSecret("ENC:DPAPI:not base64!");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message(), kUnprotectFailed);
  EXPECT_NE(bad.error().Message().find("base64"), std::string::npos) << bad.error().Message();
}

// Catches protections from many threads at once failing or racing to create
// different keys on first use (one thread's passwords would then be lost).
TEST_F(SecretTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> stored(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &stored] {
      auto r = EncryptSecret("pwd-" + std::to_string(i));
      if (r) stored[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    auto back = DecryptSecret(stored[i]);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, "pwd-" + std::to_string(i));
  }
}

#ifndef _WIN32
// Catches a key file created readable by others, or a password that another
// user's key can unprotect.
TEST_F(SecretTest, KeyIsPrivateToItsUser) {
  auto stored = EncryptSecret("s3cret");
  ASSERT_TRUE(stored);
  struct stat st;
  ASSERT_EQ(::stat(KeyFile("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(KeyFile("a").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  UseKeyHome("b");  // another user's key
  ASSERT_TRUE(EncryptSecret("other"));
  auto r = DecryptSecret(*stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kUnprotectFailed);

  UseKeyHome("none");  // no key at all: nothing is created to answer
  r = DecryptSecret(*stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kUnprotectFailed);
  EXPECT_FALSE(fs::exists(KeyFile("none")));
}

// Catches a key file that others may read being used anyway.
TEST_F(SecretTest, RefusesAKeyOthersCanRead) {
  auto stored = EncryptSecret("s3cret");
  ASSERT_TRUE(stored);
  for (mode_t mode : {0644, 0640, 0602}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(KeyFile("a").c_str(), mode), 0);
    auto enc = EncryptSecret("x");
    ASSERT_FALSE(enc);
    EXPECT_NE(enc.error().Message().find("secret.key"), std::string::npos) << enc.error().Message();
    auto dec = DecryptSecret(*stored);
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().Message(), kUnprotectFailed);
  }
  ASSERT_EQ(::chmod(KeyFile("a").c_str(), 0600), 0);
  auto back = DecryptSecret(*stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "s3cret");
}
#endif

}  // namespace
}  // namespace nimbrel::crypto
