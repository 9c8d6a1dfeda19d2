// The JSON layer: nlohmann-json with the reading and writing rules that the
// configuration file, the sync protocol and the coordination server share.
//
// Writing: members in the order they were added, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026 (and U+2028/U+2029 as escapes), invalid UTF-8
// replaced by U+FFFD; Compact() for the wire, Indented() (two spaces) for the
// configuration file. Leaving out "omitted when empty" members is up to the
// record's own writer.
//
// Reading (FieldReader): keys are matched case-insensitively with an exact
// match winning, unknown keys are ignored, null or absent keys leave the
// default, and a value of the wrong type (a string for an integer, a
// fraction for an integer, an integer out of range) fails the read.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace nimbrel::json {

using Value = nlohmann::ordered_json;

std::string Compact(const Value& v);
std::string Indented(const Value& v);

// Parses a complete JSON text. Errors read like "unexpected end of input".
Result<Value> Parse(std::string_view text);

// Reads the members of one JSON object into a record's fields.
class FieldReader {
 public:
  FieldReader& Str(std::string key, std::string* out);
  FieldReader& Bool(std::string key, bool* out);
  FieldReader& Int(std::string key, std::int64_t* out) {
    return IntRange(std::move(key), out, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max());
  }
  template <class T>
  FieldReader& Int(std::string key, T* out) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    std::string k = key;
    return Custom(std::move(key), [out, k](const Value& v) -> Status {
      if (v.is_null()) return Ok;
      std::int64_t wide = 0;
      auto s = ReadInt(k, v, &wide, std::numeric_limits<T>::min(),
                       std::numeric_limits<T>::max());
      if (s) *out = static_cast<T>(wide);
      return s;
    });
  }
  // A list of strings; null reads as an empty list.
  FieldReader& StrList(std::string key, std::vector<std::string>* out);
  // Any other field. `read` is called with the member's value, null included.
  FieldReader& Custom(std::string key, std::function<Status(const Value&)> read);

  // `v` must be an object (or null, which reads nothing).
  Status Read(const Value& v) const;

  // Integer check shared with custom readers.
  static Status ReadInt(std::string_view key, const Value& v, std::int64_t* out,
                        std::int64_t min, std::int64_t max);

 private:
  FieldReader& IntRange(std::string key, std::int64_t* out, std::int64_t min,
                        std::int64_t max);
  struct Field {
    std::string key;
    std::function<Status(const Value&)> read;
  };
  std::vector<Field> fields_;
};

// Case-insensitive (ASCII) key comparison used by FieldReader.
bool KeyEqualFold(std::string_view a, std::string_view b);

// The JSON type name of a value, for error texts ("string", "number", ...).
std::string TypeName(const Value& v);

}  // namespace nimbrel::json
