#include "base/text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace nimbrel::text {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

// Catches escapes that differ from the "%q" users and peers see in messages:
// wrong escape kind, upper-case hex, printable text escaped or control kept.
TEST(QuoteTest, MatchesGoQuoting) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"C:\\dir\\f.txt", R"("C:\\dir\\f.txt")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},            // U+1F600, a symbol
      {"\xC2\xA0", R"("\u00a0")"},                              // no-break space
      {"\xC2\xAD", R"("\u00ad")"},                              // soft hyphen (Cf)
      {"\xC2\x85", R"("\u0085")"},                              // NEL (Cc)
      {"\xE2\x80\xA8", R"("\u2028")"},                          // line separator
      {"\xE3\x80\x80", R"("\u3000")"},                          // ideographic space
      {"\xEF\xBB\xBF", R"("\ufeff")"},                          // BOM (Cf)
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                     // a real U+FFFD is printable
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                  // language tag (Cf)
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},                  // noncharacter
      {"\xEE\x80\x80", R"("\ue000")"},                          // private use
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},                                  // truncated sequence
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},                            // overlong "/"
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                    // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},            // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Catches raw invalid bytes or control characters leaking into quoted text,
// and conversions that are not inverse on arbitrary input: random byte
// strings, each quoted and taken through UTF-16 and back.
TEST(QuoteTest, OutputIsCleanForArbitraryBytes) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    std::string in(rng() % 24, '\0');
    for (auto& ch : in) ch = static_cast<char>(rng() % 8 == 0 ? rng() % 0x20 : rng());
    SCOPED_TRACE(Quote(in));
    const std::string q = Quote(in);
    for (unsigned char ch : q) EXPECT_GE(ch, 0x20);
    // Valid UTF-8 survives UTF-16 unchanged, so the quoted text must too.
    auto w = Utf8ToUtf16(q);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(Utf16ToUtf8(*w), q);
    // Once through UTF-16, any text is valid UTF-8 and round-trips exactly.
    std::string no_nul = in;
    for (auto& ch : no_nul) if (ch == '\0') ch = 'x';
    auto w2 = Utf8ToUtf16(no_nul);
    ASSERT_TRUE(w2.ok());
    const std::string fixed = Utf16ToUtf8(*w2);
    auto w3 = Utf8ToUtf16(fixed);
    ASSERT_TRUE(w3.ok());
    EXPECT_EQ(*w3, *w2);
  }
}

// Catches lost or mangled characters at the Win32 boundary, surrogate pairs
// built wrongly, and a NUL silently cutting a text short.
TEST(Utf16Test, RoundTripsAndRejectsNul) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"caf\xC3\xA9", u"caf\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"x\xF0\x90\x80\x80y", u"x\xD800\xDC00y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    auto w = Utf8ToUtf16(c.utf8);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
  for (std::string bad : {std::string("\0", 1), std::string("ab\0", 3), std::string("a\0b", 3)}) {
    SCOPED_TRACE(Quote(bad));
    EXPECT_FALSE(Utf8ToUtf16(bad).ok());
  }
}

// Catches invalid input passed through as garbage instead of U+FFFD.
TEST(Utf16Test, InvalidInputBecomesReplacement) {
  auto w = Utf8ToUtf16("a\xFF" "b\xE2\x82");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, u"a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800" "b"), "a\xEF\xBF\xBD" "b");  // lone high surrogate
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00"), "\xEF\xBF\xBD");              // lone low surrogate
  EXPECT_EQ(Utf16ToUtf8(u"\xDE00\xD83D"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // pair reversed
}

// Catches trimming only ASCII blanks (sync keys pasted with a no-break space
// must still match) or trimming inside the text.
TEST(TrimTest, TrimSpaceUsesUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {" a b ", "a b"},
      {"\xC2\xA0key\xC2\xA0", "key"},
      {"\xE3\x80\x80key\xE3\x80\x80", "key"},
      {"\xC2\x85\xE2\x80\xA8key\xE2\x80\xA9\v\f", "key"},
      {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},  // zero width space is not White_Space
      {"\xFF  ", "\xFF"},                      // invalid bytes are kept
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(Quote(in));
    EXPECT_EQ(TrimSpace(in), want);
  }
  EXPECT_EQ(TrimAsciiSpace(" \t\xC2\xA0x \r\n"), "\xC2\xA0x");
  EXPECT_TRUE(IsUnicodeSpace(U'\u3000'));
  EXPECT_FALSE(IsUnicodeSpace(U'x'));
}

// Catches full (special) case mapping leaking in (ß must not grow to SS) and
// letters outside ASCII left unmapped.
TEST(ToUpperTest, UsesSimpleCaseMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc-123", "ABC-123"},
      {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},  // ß stays ß
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été
      {"\xC7\x86", "\xC7\x84"},                    // ǆ -> Ǆ
      {"\xC7\x85", "\xC7\x84"},                    // ǅ -> Ǆ
      {"\xCF\x82", "\xCE\xA3"},                    // final sigma
      {"\xD0\xB6", "\xD0\x96"},                    // ж
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},            // ﬁ ligature has no simple mapping
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},    // Deseret, outside the BMP
      {"a\xFF" "b", "A\xFF" "B"},                  // invalid bytes are kept
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(Quote(in));
    EXPECT_EQ(ToUpper(in), want);
  }
}

// Catches the Windows C runtime's printf leaking through ("%lld", "%zu" and
// "%.2f" mis-formatted) and outputs longer than an internal buffer cut short.
TEST(FormatTest, FormatsLikeC99) {
  EXPECT_EQ(Format("%d B", 1023), "1023 B");
  EXPECT_EQ(Format("%.2f %s", 1.5, "KB"), "1.50 KB");
  EXPECT_EQ(Format("%lld", static_cast<long long>(-9000000000LL)), "-9000000000");
  EXPECT_EQ(Format("%zu", static_cast<std::size_t>(18446744073709551615ULL)),
            "18446744073709551615");
  EXPECT_EQ(Format("%.1f%%", 99.95), "100.0%");
  EXPECT_EQ(Format("%5.1f|%-3s|", 2.25, "x"), "  2.2|x  |");
  const std::string big(1000, 'z');
  EXPECT_EQ(Format("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(Format("%s", ""), "");
}

}  // namespace
}  // namespace nimbrel::text
