// SHA-256, HMAC-SHA-256 and random bytes from OpenSSL.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "crypto/crypto.h"

namespace nimbrel::crypto {
namespace {

// OpenSSL failing to hash means a broken installation; there is no useful way
// to go on without the primitive.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "nimbrel: OpenSSL %s failed\n", what);
  std::abort();
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx NewSha256Context() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) Fatal("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) Fatal("EVP_DigestInit_ex");
  return ctx;
}

}  // namespace

struct Sha256::Impl {
  MdCtx ctx = NewSha256Context();
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t n) {
  if (n == 0) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data, n) != 1) Fatal("EVP_DigestUpdate");
}

Digest Sha256::Final() {
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &len) != 1 || len != d.size()) {
    Fatal("EVP_DigestFinal_ex");
  }
  // Start over, so that a stray Update after Final hashes fresh input rather
  // than touching a finished context.
  if (EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) Fatal("EVP_DigestInit_ex");
  return d;
}

Digest HmacSha256(std::string_view key, std::string_view message) {
  Digest d{};
  unsigned int len = 0;
  // An empty key is valid; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* key_data = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const auto* msg = reinterpret_cast<const unsigned char*>(message.empty() ? "" : message.data());
  if (key.size() > static_cast<std::size_t>(INT_MAX) ||
      HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), msg, message.size(), d.data(),
           &len) == nullptr ||
      len != d.size()) {
    Fatal("HMAC");
  }
  return d;
}

Status RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const std::size_t chunk = std::min<std::size_t>(n, INT_MAX);
    if (RAND_bytes(p, static_cast<int>(chunk)) != 1) {
      return Error::New("cryptographic random source failed");
    }
    p += chunk;
    n -= chunk;
  }
  return Ok;
}

}  // namespace nimbrel::crypto
