// The platform half of password protection: the raw protect and unprotect
// of a byte string for the current user. The stored-form handling (prefix,
// base64, empty values) is shared and lives in secret.cpp.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel::crypto::detail {

// The protected blob for `plain`, bound to the current user.
Result<std::string> ProtectBytes(std::string_view plain);

// The payload of a blob made by ProtectBytes for the current user. Any
// failure (another user's blob, a damaged blob, no key) is an error; the
// caller reports it with one fixed text.
Result<std::string> UnprotectBytes(std::string_view blob);

}  // namespace nimbrel::crypto::detail
