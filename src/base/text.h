// Text helpers used throughout: quoting for messages, UTF-8/UTF-16
// conversion at the platform boundary, Unicode-aware trimming and upper-casing,
// and printf-style formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel::text {

// `s` in double quotes with Go-style escapes (the "%q" of message formats):
// \" and \\ for quote and backslash, \a \b \f \n \r \t \v, \xNN for bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for code points that are
// not printable; printable Unicode (letters, marks, numbers, punctuation,
// symbols and the ASCII space) stays as is.
std::string Quote(std::string_view s);

// UTF-8 to UTF-16. Invalid UTF-8 becomes U+FFFD. A NUL anywhere makes the
// text unconvertible (Win32 strings are zero-terminated).
Result<std::u16string> Utf8ToUtf16(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

// Removes leading and trailing characters with the Unicode White_Space
// property.
std::string TrimSpace(std::string_view s);
// Removes leading and trailing ASCII blanks: space, \t, \r, \n.
std::string TrimAsciiSpace(std::string_view s);
bool IsUnicodeSpace(char32_t c);

// Upper-cases letter by letter with Unicode simple case mapping; bytes that
// are not valid UTF-8 are kept.
std::string ToUpper(std::string_view s);

// printf-style formatting into a std::string ("%.2f", "%d", "%s" ...). The
// C99 formatter is used on every platform, so "%lld" and "%zu" are fine.
#if defined(__MINGW32__)
std::string Format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif

}  // namespace nimbrel::text
