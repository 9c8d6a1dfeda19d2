// Protection of saved passwords at rest, bound to the current user.
//
// Stored form: "ENC:DPAPI:" followed by standard base64 of the protected
// blob. On Windows the blob comes from the Data Protection API; elsewhere
// from this program's own user-bound protection with the same contract.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel::crypto {

inline constexpr std::string_view kStoredSecretPrefix = "ENC:DPAPI:";

// "" for an empty password; otherwise the stored form.
Result<std::string> EncryptSecret(std::string_view plain);

// "" for ""; a value without the exact prefix is returned unchanged (a
// password kept in plain text); the bare prefix gives "".
Result<std::string> DecryptSecret(std::string_view stored);

}  // namespace nimbrel::crypto
