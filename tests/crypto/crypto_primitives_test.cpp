#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <set>
#include <vector>
#include <chrono>
#include <string>
#include <type_traits>

namespace nimbrel::crypto {
namespace {

std::string Hex(const std::string& bytes) { return HexLower(bytes.data(), bytes.size()); }

std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

static_assert(!std::is_copy_constructible_v<Sha256> && !std::is_copy_assignable_v<Sha256>);
static_assert(std::is_nothrow_move_constructible_v<Sha256>);

// Catches a wrong or badly wired hash: FIPS 180-4 known answers.
TEST(Sha256Test, KnownAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(HexLower(Sha256Of(in)), want);
  }
}

// Catches state lost between updates of uneven sizes (block boundaries,
// empty updates) and a context that cannot be reused after Final.
TEST(Sha256Test, IncrementalMatchesOneShot) {
  const std::string million(1000000, 'a');
  const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  Sha256 h;
  std::size_t pos = 0;
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 127, 1000, 4096, 7};
  for (std::size_t i = 0; pos < million.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], million.size() - pos);
    h.Update(million.data() + pos, n);
    pos += n;
  }
  EXPECT_EQ(HexLower(h.Final()), want);
  EXPECT_EQ(HexLower(Sha256Of(million)), want);

  // A moved-to object carries the state; the finished one starts afresh.
  Sha256 a;
  a.Update("ab", 2);
  Sha256 b(std::move(a));
  b.Update("c", 1);
  EXPECT_EQ(HexLower(b.Final()), HexLower(Sha256Of("abc")));
  b.Update("abc", 3);
  EXPECT_EQ(HexLower(b.Final()), HexLower(Sha256Of("abc")));
}

// Catches a wrong HMAC construction (key hashing for long keys, padding):
// RFC 4231 test cases 1-4, 6, 7, and an empty key as used for empty passwords.
TEST(HmacTest, Rfc4231Vectors) {
  struct Case {
    std::string key, data, want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(HexLower(HmacSha256(c.key, c.data)), c.want);
  }
}

// Catches shared hashing state between threads (files are hashed and proofs
// computed on worker threads while other code hashes too).
TEST(Sha256Test, ParallelUseGivesTheSameAnswers) {
  const std::string want_sha = HexLower(Sha256Of("abc"));
  const std::string want_mac = HexLower(HmacSha256("Jefe", "what do ya want for nothing?"));
  std::vector<std::future<int>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [&] {
      int bad = 0;
      for (int i = 0; i < 200; ++i) {
        Sha256 h;
        h.Update("a", 1);
        h.Update("bc", 2);
        if (HexLower(h.Final()) != want_sha) ++bad;
        if (HexLower(HmacSha256("Jefe", "what do ya want for nothing?")) != want_mac) ++bad;
      }
      return bad;
    }));
  }
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(w.get(), 0);
  }
}

// Catches upper-case or swapped nibbles in the hex form peers compare.
TEST(HexTest, LowerCaseMostSignificantNibbleFirst) {
  EXPECT_EQ(Hex(std::string("\x00\x0f\xf0\xab\xff", 5)), "000ff0abff");
  EXPECT_EQ(Hex(""), "");
}

// Catches a random source that returns nothing, repeats itself, or writes
// outside the buffer.
TEST(RandomTest, FillsExactlyTheBuffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::array<unsigned char, 34> buf{};
    buf.front() = buf.back() = 0x5a;
    ASSERT_TRUE(RandomBytes(buf.data() + 1, 32).ok());
    EXPECT_EQ(buf.front(), 0x5a);
    EXPECT_EQ(buf.back(), 0x5a);
    seen.insert(std::string(buf.begin() + 1, buf.end() - 1));
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(RandomBytes(nullptr, 0).ok());
}

// Catches wrong alphabet, padding or grouping: RFC 4648 section 10 vectors
// both ways, plus bytes that use "+" and "/".
TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& [raw, enc] : cases) {
    SCOPED_TRACE(enc);
    EXPECT_EQ(Base64Encode(raw), enc);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.ok()) << dec.error().Message();
    EXPECT_EQ(*dec, raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  auto back = Base64Decode(Base64Encode(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
}

// Catches lenient decoding of damaged stored passwords (wrong characters,
// missing or misplaced padding, data after the end) and offsets in the error
// that differ from the established "illegal base64 data at input byte N".
TEST(Base64Test, RejectsBadInputNamingTheOffset) {
  const std::pair<std::string, int> cases[] = {
      {"Zg", 0},         // group cut short
      {"Zm9", 0},
      {"Zm9vY", 4},
      {"Zg=", 3},        // one "=" where two are needed
      {"Z===", 1},
      {"====", 0},
      {"Zm9v!mFy", 4},   // not in the alphabet
      {"Zm9v YmFy", 4},  // blanks are not skipped
      {"Zm-_", 2},       // URL alphabet
      {"Zg==Zg==", 4},   // data after the padding
      {"Zm8=x", 4},
      {"Zg=x", 2},
      {"\xc3\xa9", 0},
  };
  for (const auto& [in, offset] : cases) {
    SCOPED_TRACE(in);
    auto r = Base64Decode(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(offset));
  }
}

// Catches wrapped base64 (line breaks) refused although it holds the same data.
TEST(Base64Test, SkipsLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zm\n9v", "foo"},
      {"Zg=\n=", "f"},
      {"\n", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = Base64Decode(in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, want);
  }
}

}  // namespace
}  // namespace nimbrel::crypto
