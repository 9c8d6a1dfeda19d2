#include "status/format_bytes.h"

#include <cinttypes>
#include <cstdio>

namespace nimbrel::status {
namespace {

// The unit comes from the integer quotient, so a count just below a power of
// 1024 keeps the lower unit and rounds its mantissa up ("1024.0 KB").
std::string formatScaled(std::int64_t n, int decimals) {
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " B", n);
    return buf;
  }
  std::int64_t divisor = 1024;
  int unit = 0;
  for (std::int64_t q = n / 1024; q >= 1024; q /= 1024) {
    divisor *= 1024;
    ++unit;
  }
  static constexpr char kUnits[] = "KMGTPE";
  std::snprintf(buf, sizeof buf, "%.*f %cB", decimals,
                static_cast<double>(n) / static_cast<double>(divisor), kUnits[unit]);
  return buf;
}

}  // namespace

std::string FormatBytes(std::int64_t n) { return formatScaled(n, 2); }

std::string FormatBytesStatus(std::int64_t n) { return formatScaled(n, 1); }

}  // namespace nimbrel::status
