// Byte counts for people: "%d B" below 1024, otherwise a value in powers of
// 1024 with a unit letter from K, M, G, T, P, E.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel::status {

// Two decimals ("1.50 KB"); the push's own texts and the result box use it.
std::string FormatBytes(std::int64_t n);

// One decimal ("1.5 KB"); the statistics line of the progress view uses it.
std::string FormatBytesStatus(std::int64_t n);

}  // namespace nimbrel::status
