// SHA-256, HMAC-SHA-256 and random bytes from Windows CNG (BCrypt).
//
// Algorithm providers are opened once with BCryptOpenAlgorithmProvider and
// kept for the life of the process; the pseudo-handles of newer Windows
// versions (BCRYPT_SHA256_ALG_HANDLE) are not used, as not every system
// (Wine among them) has them.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "crypto/crypto.h"

namespace nimbrel::crypto {
namespace {

[[noreturn]] void Fatal(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "nimbrel: BCrypt %s failed (0x%08lx)\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

bool Succeeded(NTSTATUS status) { return status >= 0; }

// An algorithm provider, closed on destruction. Move-only.
class AlgProvider {
 public:
  AlgProvider(const wchar_t* algorithm, ULONG flags) {
    const NTSTATUS st = BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, flags);
    if (!Succeeded(st)) Fatal("BCryptOpenAlgorithmProvider", st);
  }
  ~AlgProvider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  AlgProvider(const AlgProvider&) = delete;
  AlgProvider& operator=(const AlgProvider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

const AlgProvider& Sha256Provider() {
  static const AlgProvider provider(BCRYPT_SHA256_ALGORITHM, 0);
  return provider;
}

const AlgProvider& HmacSha256Provider() {
  static const AlgProvider provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return provider;
}

// A hash object, destroyed on destruction. Move-only.
class HashObject {
 public:
  HashObject(const AlgProvider& provider, std::string_view secret) {
    const NTSTATUS st = BCryptCreateHash(
        provider.get(), &handle_, nullptr, 0,
        reinterpret_cast<PUCHAR>(const_cast<char*>(secret.data())),
        static_cast<ULONG>(secret.size()), 0);
    if (!Succeeded(st)) Fatal("BCryptCreateHash", st);
  }
  ~HashObject() {
    if (handle_ != nullptr) BCryptDestroyHash(handle_);
  }
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;

  void Update(const void* data, std::size_t n) {
    auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
    while (n > 0) {
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, ULONG_MAX));
      const NTSTATUS st = BCryptHashData(handle_, p, chunk, 0);
      if (!Succeeded(st)) Fatal("BCryptHashData", st);
      p += chunk;
      n -= chunk;
    }
  }
  Digest Finish() {
    Digest d{};
    const NTSTATUS st = BCryptFinishHash(handle_, d.data(), static_cast<ULONG>(d.size()), 0);
    if (!Succeeded(st)) Fatal("BCryptFinishHash", st);
    return d;
  }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

struct Sha256::Impl {
  std::unique_ptr<HashObject> hash = std::make_unique<HashObject>(Sha256Provider(), "");
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t n) {
  if (n == 0) return;
  impl_->hash->Update(data, n);
}

Digest Sha256::Final() {
  const Digest d = impl_->hash->Finish();
  // A finished BCrypt hash cannot take more data; start a fresh one so that a
  // stray Update after Final is harmless.
  impl_->hash = std::make_unique<HashObject>(Sha256Provider(), "");
  return d;
}

Digest HmacSha256(std::string_view key, std::string_view message) {
  if (key.size() > ULONG_MAX) Fatal("HMAC key size", 0);
  HashObject mac(HmacSha256Provider(), key);
  mac.Update(message.data(), message.size());
  return mac.Finish();
}

Status RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<PUCHAR>(out);
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, ULONG_MAX));
    const NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!Succeeded(st)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "cryptographic random source failed (0x%08lx)",
                    static_cast<unsigned long>(st));
      return Error::New(buf);
    }
    p += chunk;
    n -= chunk;
  }
  return Ok;
}

}  // namespace nimbrel::crypto
