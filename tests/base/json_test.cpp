#include "base/json.h"

#include <gtest/gtest.h>

namespace nimbrel::json {
namespace {

// Catches HTML-unsafe characters written raw and members reordered.
TEST(JsonTest, WritesInOrderWithEscapes) {
  Value v;
  v["zeta"] = "a<b>&c";
  v["alpha"] = Value::array();
  v["line"] = "\xE2\x80\xA8";
  EXPECT_EQ(Compact(v), R"({"zeta":"a\u003cb\u003e\u0026c","alpha":[],"line":"\u2028"})");
  EXPECT_EQ(Indented(v),
            "{\n  \"zeta\": \"a\\u003cb\\u003e\\u0026c\",\n  \"alpha\": [],\n  \"line\": \"\\u2028\"\n}");
}

// The defaults are what a successful read must leave in place when a key is absent or null, as in
// the {} and null rows.
struct Rec {
  std::string name = "default";
  std::int64_t count = 10;
  bool flag = false;
  std::uint32_t small = 0;
};

// A parse error is returned before any field is bound, so malformed text such as {"name": fails
// without touching r.
Status ReadRec(std::string_view text, Rec* r) {
  auto v = Parse(text);
  if (!v) return v.error();
  return FieldReader()
      .Str("name", &r->name)
      .Int("count", &r->count)
      .Bool("flag", &r->flag)
      .Int("small", &r->small)
      .Read(*v);
}

// One row per reading rule: case folding, exact match, unknown keys, nulls,
// and the type mismatches that must fail instead of being coerced.
TEST(JsonTest, FieldReaderRules) {
  struct Case {
    const char* input;
    bool ok;
    std::string name;
    std::int64_t count;
  };
  // Rows with ok false carry placeholder name and count, which the loop never checks.
  const Case cases[] = {
      {R"({})", true, "default", 10},
      {R"({"NAME":"x","Count":3})", true, "x", 3},
      {R"({"unknown":1,"name":"y"})", true, "y", 10},
      {R"({"name":null,"count":null})", true, "default", 10},
      {R"(null)", true, "default", 10},
      {R"({"count":"3"})", false, "", 0},
      {R"({"count":1.5})", false, "", 0},
      {R"({"count":1.0})", false, "", 0},
      {R"({"count":9223372036854775808})", false, "", 0},
      {R"({"small":-1})", false, "", 0},
      {R"({"name":5})", false, "", 0},
      {R"({"flag":"true"})", false, "", 0},
      {R"([])", false, "", 0},
      {R"({"name":)", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Rec r;
    Status s = ReadRec(c.input, &r);
    EXPECT_EQ(s.ok(), c.ok);
    // Fields are compared only when both the expected and actual results succeed, so one failed
    // row reports once.
    if (c.ok && s.ok()) {
      EXPECT_EQ(r.name, c.name);
      EXPECT_EQ(r.count, c.count);
    }
  }
}

}  // namespace
}  // namespace nimbrel::json
