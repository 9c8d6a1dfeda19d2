// Cryptographic primitives from the platform: OpenSSL on Linux, BCrypt on
// Windows. SHA-256, HMAC-SHA-256, a cryptographic random source and base64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nimbrel::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. Move-only; owns its platform hash object.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t n);
  // Finishes the hash; the object must not be updated afterwards.
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest Sha256Of(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view message);

// 64 lower-case hex digits.
std::string HexLower(const Digest& d);
std::string HexLower(const void* data, std::size_t n);

// Fills `n` bytes from the platform's cryptographic random source.
Status RandomBytes(void* out, std::size_t n);

// Standard alphabet with "=" padding, no line breaks (RFC 4648 section 4).
std::string Base64Encode(std::string_view bytes);
// Strict decoding: bad characters, bad padding or a bad length fail with an
// error naming the offset ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view text);

}  // namespace nimbrel::crypto
