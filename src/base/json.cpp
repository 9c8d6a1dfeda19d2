/*
 * Applies the project's JSON rules on top of nlohmann: the writers dump with ordered members and
 * replaced invalid UTF-8, then escape HTML-sensitive characters over the finished text; Parse
 * turns library exceptions into Errors; FieldReader holds a list of key/reader pairs built by
 * chained calls and, in Read, hands each object member to the first exact or case-folded key
 * match.
 */
#include "base/json.h"

namespace nimbrel::json {
namespace {

// Escapes what nlohmann leaves raw but HTML-safe writers escape. These bytes
// can only occur inside strings of serialized JSON, so a pass over the whole
// text is exact.
std::string EscapeHtmlSafe(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029; the two continuation
        // bytes are skipped after writing the escape.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < in.size() &&
            static_cast<unsigned char>(in[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(in[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(in[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(in[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string StripExceptionPrefix(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..."
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

}  // namespace

std::string Compact(const Value& v) {
  // Indent -1 means no newlines, false keeps non-ASCII as raw UTF-8, and replace writes U+FFFD for
  // invalid UTF-8 instead of throwing.
  return EscapeHtmlSafe(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string Indented(const Value& v) {
  return EscapeHtmlSafe(v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::New(StripExceptionPrefix(e.what()));
  }
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters fold; other bytes, including UTF-8 sequences, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

namespace {
Error TypeError(std::string_view key, const Value& v, std::string_view want) {
  std::string shown = TypeName(v);
  // Numbers show their value, giving e.g. cannot read number 1.5 into field "port" of type
  // integer.
  if (v.is_number()) shown = "number " + v.dump();
  return Error::New("cannot read " + shown + " into field \"" + std::string(key) +
                    "\" of type " + std::string(want));
}
}  // namespace

Status FieldReader::ReadInt(std::string_view key, const Value& v, std::int64_t* out,
                            std::int64_t min, std::int64_t max) {
  // nlohmann counts unsigned values as integers too, and its parser stores non-negative integers
  // as unsigned, so the signed and unsigned cases are split here.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    std::int64_t x = v.get<std::int64_t>();
    if (x < min || x > max) return TypeError(key, v, "integer");
    *out = x;
    return Ok;
  }
  if (v.is_number_unsigned()) {
    std::uint64_t x = v.get<std::uint64_t>();
    // A negative max admits no unsigned value; otherwise the cast is exact, e.g. max 65535 rejects
    // 70000.
    if (max < 0 || x > static_cast<std::uint64_t>(max)) return TypeError(key, v, "integer");
    *out = static_cast<std::int64_t>(x);
    return Ok;
  }
  return TypeError(key, v, "integer");
}

FieldReader& FieldReader::Str(std::string key, std::string* out) {
  return Custom(key, [out, key](const Value& v) -> Status {
    // Null keeps whatever default *out already held.
    if (v.is_null()) return Ok;
    if (!v.is_string()) return TypeError(key, v, "string");
    *out = v.get<std::string>();
    return Ok;
  });
}

FieldReader& FieldReader::Bool(std::string key, bool* out) {
  return Custom(key, [out, key](const Value& v) -> Status {
    if (v.is_null()) return Ok;
    if (!v.is_boolean()) return TypeError(key, v, "bool");
    *out = v.get<bool>();
    return Ok;
  });
}

FieldReader& FieldReader::IntRange(std::string key, std::int64_t* out, std::int64_t min,
                                   std::int64_t max) {
  return Custom(key, [out, key, min, max](const Value& v) -> Status {
    if (v.is_null()) return Ok;
    return ReadInt(key, v, out, min, max);
  });
}

FieldReader& FieldReader::StrList(std::string key, std::vector<std::string>* out) {
  return Custom(key, [out, key](const Value& v) -> Status {
    if (v.is_null()) {
      out->clear();
      return Ok;
    }
    if (!v.is_array()) return TypeError(key, v, "list of strings");
    // Items collect in a local vector, so a bad element leaves *out as it was.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) return TypeError(key, item, "string");
      items.push_back(item.get<std::string>());
    }
    *out = std::move(items);
    return Ok;
  });
}

FieldReader& FieldReader::Custom(std::string key, std::function<Status(const Value&)> read) {
  // Registration order decides ties: Read takes the first field whose key matches.
  fields_.push_back(Field{std::move(key), std::move(read)});
  return *this;
}

Status FieldReader::Read(const Value& v) const {
  // Null counts as an empty object: every field keeps its default.
  if (v.is_null()) return Ok;
  if (!v.is_object()) return Error::New("cannot read " + TypeName(v) + " into an object");
  // Members are applied in input order, so a later duplicate wins, as does
  // an exact key over a key that matches only without regard to case.
  for (const auto& [key, value] : v.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields_) {
      // An exact match is searched across all fields before any case-folded one, so "Port" and
      // "port" fields can coexist.
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields_) {
        if (KeyEqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // The first failing reader ends Read; members read before it have already been written.
    if (auto s = match->read(value); !s) return s;
  }
  return Ok;
}

}  // namespace nimbrel::json
