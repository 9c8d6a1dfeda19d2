/*
 * Works on UTF-8 rune by rune through DecodeRune, which flags invalid bytes so callers treat them
 * apart: Quote escapes them, ToUpper and EqualFoldSimple handle them as raw bytes, and Utf8ToUtf16
 * turns them into U+FFFD. Character classes and case maps come from tables searched by binary
 * search; Format reformats into a larger buffer when 256 bytes are not enough.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "base/unicode_fold.h"
#include "base/unicode_tables.inc"

namespace nimbrel::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

// One decoding step over UTF-8: the code point and the bytes it took. Invalid
// input (a stray or truncated sequence, an overlong form, a surrogate, a value
// above U+10FFFF) decodes as U+FFFD of one byte, so that the caller can tell
// it from a genuine U+FFFD by its size.
struct Decoded {
  char32_t rune;
  std::size_t size;
  bool valid;
};

Decoded DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c0 = b(0);
  const Decoded bad{kReplacement, 1, false};
  if (c0 < 0x80) return {c0, 1, true};
  // Bounds-checked, so a sequence cut off by the end of the text decodes as bad instead of reading
  // past it.
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 would only encode overlong forms of ASCII. E.g. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    // E0 needs A0..BF (no overlong forms); ED needs 80..9F (no surrogates).
    if (c0 == 0xE0 && b(1) < 0xA0) return bad;
    if (c0 == 0xED && b(1) > 0x9F) return bad;
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)),
            3, true};
  }
  // F5 and above would exceed U+10FFFF; 80..C1 are continuation or overlong lead bytes and fall
  // through to bad.
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    // F0 needs 90..BF (no overlong forms); F4 needs 80..8F (at most U+10FFFF).
    if (c0 == 0xF0 && b(1) < 0x90) return bad;
    if (c0 == 0xF4 && b(1) > 0x8F) return bad;
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                  ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4, true};
  }
  return bad;
}

void AppendUtf8(std::string& out, char32_t r) {
  // Values no UTF-8 can carry are written as U+FFFD, so the output is always valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

template <std::size_t N>
bool InRanges(const unicode_tables::CodeRange (&table)[N], char32_t c) {
  // upper_bound finds the first range starting above c, so only the range before it can contain c;
  // the table must be sorted by lo and non-overlapping.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const unicode_tables::CodeRange& r) { return v < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

template <std::size_t N>
char32_t Mapped(const unicode_tables::CaseMapping (&table)[N], char32_t c) {
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const unicode_tables::CaseMapping& m, char32_t v) { return m.from < v; });
  return it != std::end(table) && it->from == c ? it->to : c;
}

bool IsPrint(char32_t c) { return InRanges(unicode_tables::kPrintable, c); }

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  // Writes exactly `digits` hex digits, most significant first, e.g. 0x7F with 2 gives 7f.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

bool IsAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s, i);
    if (!d.valid) {
      // Each invalid byte is escaped on its own, e.g. a lone 0xFF becomes \xff.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      // Printable runes are copied as their original bytes.
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

Result<std::u16string> Utf8ToUtf16(std::string_view s) {
  // NUL is refused up front; invalid UTF-8 is not refused but becomes U+FFFD below.
  if (s.find('\0') != std::string_view::npos) {
    return Error::New("text contains a NUL character and cannot be passed to Windows");
  }
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s, i);
    char32_t r = d.rune;
    // Runes above U+FFFF become a surrogate pair, e.g. U+1F600: r = 0xF600, high 0xD800 + 0x3D =
    // 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
    i += d.size;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // A high surrogate followed by a low one combines into one rune and consumes both units.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone surrogate of either kind becomes U+FFFD.
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

bool IsUnicodeSpace(char32_t c) { return InRanges(unicode_tables::kWhiteSpace, c); }

std::string TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = DecodeRune(s, begin);
    if (!d.valid || !IsUnicodeSpace(d.rune)) break;
    begin += d.size;
  }
  // Walk forward from `begin` remembering where the last non-space rune ends;
  // UTF-8 cannot be decoded reliably backwards over invalid bytes.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Decoded d = DecodeRune(s, i);
    i += d.size;
    // Invalid bytes count as content, so they are kept at either end.
    if (!d.valid || !IsUnicodeSpace(d.rune)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string TrimAsciiSpace(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && IsAsciiBlank(s[begin])) ++begin;
  while (end > begin && IsAsciiBlank(s[end - 1])) --end;
  return std::string(s.substr(begin, end - begin));
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s, i);
    if (!d.valid) {
      // Invalid bytes pass through unchanged, one at a time.
      out += s[i];
    } else {
      AppendUtf8(out, Mapped(unicode_tables::kUpper, d.rune));
    }
    i += d.size;
  }
  return out;
}

bool EqualFoldSimple(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Decoded da = DecodeRune(a, i);
    const Decoded db = DecodeRune(b, j);
    // An invalid byte only ever equals the same invalid byte in the other string.
    if (da.valid != db.valid) return false;
    if (!da.valid) {
      if (a[i] != b[j]) return false;
    } else if (da.rune != db.rune &&
               Mapped(unicode_tables::kUpper, da.rune) != Mapped(unicode_tables::kUpper, db.rune) &&
               Mapped(unicode_tables::kLower, da.rune) != Mapped(unicode_tables::kLower, db.rune)) {
      // Reached when the runes differ and neither their upper nor their lower mappings agree;
      // mappings are rune to rune, so no rune matches a multi-rune folding.
      return false;
    }
    i += da.size;
    j += db.size;
  }
  // Both strings must be used up; a prefix does not match.
  return i == a.size() && j == b.size();
}

std::string Format(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  // args is consumed by the first vsnprintf, so a copy is kept for the second pass.
  va_copy(again, args);
  char small[256];
#ifdef __MINGW32__
  // The C99 formatter of mingw-w64, not msvcrt's: "%lld", "%zu" and "%.2f"
  // behave as on Linux.
  const int n = __mingw_vsnprintf(small, sizeof small, fmt, args);
#else
  const int n = std::vsnprintf(small, sizeof small, fmt, args);
#endif
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  // n excludes the terminator, so n = 256 no longer fits and takes the second pass.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    // One extra byte for the terminator vsnprintf writes, dropped again by the resize below.
    out.resize(static_cast<std::size_t>(n) + 1);
#ifdef __MINGW32__
    __mingw_vsnprintf(out.data(), out.size(), fmt, again);
#else
    std::vsnprintf(out.data(), out.size(), fmt, again);
#endif
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return out;
}

}  // namespace nimbrel::text
