// Case-insensitive comparison for base's own use (Windows file names compare
// without regard to case).
#pragma once

#include <string_view>

namespace nimbrel::text {

// True when `a` and `b` are equal letter by letter under Unicode simple case
// mapping (upper or lower); bytes that are not valid UTF-8 must match exactly.
bool EqualFoldSimple(std::string_view a, std::string_view b);

}  // namespace nimbrel::text
