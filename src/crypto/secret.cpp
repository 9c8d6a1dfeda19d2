/*
 * Turns passwords into their stored form and back. The prefix and base64 handling are shared,
 * while the per-user protection comes from detail::ProtectBytes and detail::UnprotectBytes. Empty
 * input gives empty output in both directions, with no protection call.
 */
#include "crypto/secret.h"

#include "crypto/crypto.h"
#include "crypto/secret_internal.h"

namespace nimbrel::crypto {
namespace {
// Every unprotect failure is reported with this one text, whatever its cause.
constexpr std::string_view kUnprotectFailed =
    "failed to decrypt password with Windows DPAPI (permission denied or different user account)";
}  // namespace

Result<std::string> EncryptSecret(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto blob = detail::ProtectBytes(plain);
  if (!blob) return blob.error();
  return std::string(kStoredSecretPrefix) + Base64Encode(*blob);
}

Result<std::string> DecryptSecret(std::string_view stored) {
  if (stored.empty()) return std::string();
  // Anything without the exact prefix is a password kept in plain text.
  if (stored.size() < kStoredSecretPrefix.size() ||
      stored.substr(0, kStoredSecretPrefix.size()) != kStoredSecretPrefix) {
    return std::string(stored);
  }
  // A base64 error is passed on unchanged, naming the bad offset.
  auto blob = Base64Decode(stored.substr(kStoredSecretPrefix.size()));
  if (!blob) return blob.error();
  if (blob->empty()) return std::string();
  auto plain = detail::UnprotectBytes(*blob);
  if (!plain) return Error::New(std::string(kUnprotectFailed));
  return plain;
}

}  // namespace nimbrel::crypto
