#include "status/format_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace nimbrel::status {
namespace {

// Catches a wrong unit boundary (unit chosen from the rounded value instead of
// the integer quotient), a lost sign below 1024, an overflow on the largest
// counts, and the two formatters' decimals swapped.
TEST(FormatBytesTest, Table) {
  struct Row {
    std::int64_t n;
    const char* two;  // FormatBytes
    const char* one;  // FormatBytesStatus
  };
  const Row rows[] = {
      {0, "0 B", "0 B"},
      {1023, "1023 B", "1023 B"},
      {-1, "-1 B", "-1 B"},
      {-5000, "-5000 B", "-5000 B"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B",
       "-9223372036854775808 B"},
      {1024, "1.00 KB", "1.0 KB"},
      {1536, "1.50 KB", "1.5 KB"},
      {1048575, "1024.00 KB", "1024.0 KB"},
      {1048576, "1.00 MB", "1.0 MB"},
      {1073741824, "1.00 GB", "1.0 GB"},
      {std::int64_t{1} << 40, "1.00 TB", "1.0 TB"},
      {std::int64_t{1} << 50, "1.00 PB", "1.0 PB"},
      {std::int64_t{1} << 60, "1.00 EB", "1.0 EB"},
      {std::numeric_limits<std::int64_t>::max(), "8.00 EB", "8.0 EB"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(FormatBytes(r.n), r.two);
    EXPECT_EQ(FormatBytesStatus(r.n), r.one);
  }
}

}  // namespace
}  // namespace nimbrel::status
