// Password protection with the Windows Data Protection API, for the current
// user. CryptProtectData, CryptUnprotectData and LocalFree are looked up by
// name the first time a password is protected or unprotected; crypt32.dll
// is loaded from the system directory only then.
#include <windows.h>
#include <dpapi.h>

#include <mutex>
#include <utility>

#include "base/text.h"
#include "crypto/secret_internal.h"

namespace nimbrel::crypto::detail {
namespace {

using CryptProtectDataFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID,
                                          CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using CryptUnprotectDataFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID,
                                            CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

// A loaded DLL, released at process exit; move-only.
class Module {
 public:
  Module() = default;
  explicit Module(HMODULE h) : h_(h) {}
  ~Module() {
    if (h_ != nullptr) ::FreeLibrary(h_);
  }
  Module(Module&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Module& operator=(Module&& o) noexcept {
    if (this != &o) {
      if (h_ != nullptr) ::FreeLibrary(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  HMODULE get() const { return h_; }

 private:
  HMODULE h_ = nullptr;
};

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n != 0 && buf != nullptr) {
    msg = text::TrimSpace(text::Utf16ToUtf8(std::u16string_view(reinterpret_cast<char16_t*>(buf), n)));
  }
  if (buf != nullptr) ::LocalFree(buf);
  if (msg.empty()) msg = text::Format("Windows error %lu", static_cast<unsigned long>(code));
  return msg;
}

struct Procs {
  CryptProtectDataFn protect = nullptr;
  CryptUnprotectDataFn unprotect = nullptr;
  LocalFreeFn localFree = nullptr;
  std::string failure;  // why binding failed, when it did
};

const Procs& procs() {
  static Module crypt32;
  static Procs p;
  static std::once_flag once;
  std::call_once(once, [] {
    crypt32 = Module(::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (crypt32.get() == nullptr) {
      p.failure = "cannot load crypt32.dll: " + systemMessage(::GetLastError());
      return;
    }
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    p.protect = reinterpret_cast<CryptProtectDataFn>(
        reinterpret_cast<void*>(::GetProcAddress(crypt32.get(), "CryptProtectData")));
    p.unprotect = reinterpret_cast<CryptUnprotectDataFn>(
        reinterpret_cast<void*>(::GetProcAddress(crypt32.get(), "CryptUnprotectData")));
    p.localFree = kernel32 == nullptr
                      ? nullptr
                      : reinterpret_cast<LocalFreeFn>(
                            reinterpret_cast<void*>(::GetProcAddress(kernel32, "LocalFree")));
    if (p.protect == nullptr || p.unprotect == nullptr || p.localFree == nullptr) {
      p.failure = "the Data Protection API is not available";
    }
  });
  return p;
}

// An output blob that the API allocated; released with LocalFree on every
// way out.
class OutputBlob {
 public:
  explicit OutputBlob(LocalFreeFn localFree) : localFree_(localFree) {}
  ~OutputBlob() {
    if (blob.pbData != nullptr) {
      ::SecureZeroMemory(blob.pbData, blob.cbData);
      localFree_(blob.pbData);
    }
  }
  OutputBlob(const OutputBlob&) = delete;
  OutputBlob& operator=(const OutputBlob&) = delete;

  std::string bytes() const {
    return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  }
  DATA_BLOB blob{};

 private:
  LocalFreeFn localFree_;
};

DATA_BLOB inputBlob(std::string_view bytes) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(bytes.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return in;
}

}  // namespace

Result<std::string> ProtectBytes(std::string_view plain) {
  const Procs& p = procs();
  if (!p.failure.empty()) return Error::New(p.failure);
  if (plain.size() > 0x7fffffff) return Error::New("password too long to protect");
  DATA_BLOB in = inputBlob(plain);
  OutputBlob out(p.localFree);
  if (!p.protect(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob)) {
    return Error::New(systemMessage(::GetLastError()));
  }
  return out.bytes();
}

Result<std::string> UnprotectBytes(std::string_view blob) {
  const Procs& p = procs();
  if (!p.failure.empty()) return Error::New(p.failure);
  if (blob.size() > 0x7fffffff) return Error::New("protected blob too long");
  DATA_BLOB in = inputBlob(blob);
  OutputBlob out(p.localFree);
  if (!p.unprotect(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob)) {
    return Error::New(systemMessage(::GetLastError()));
  }
  return out.bytes();
}

}  // namespace nimbrel::crypto::detail
