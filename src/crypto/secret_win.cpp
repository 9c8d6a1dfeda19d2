// Password protection with the Windows Data Protection API, for the current
// user. CryptProtectData, CryptUnprotectData and LocalFree are looked up by
// name the first time a password is protected or unprotected; crypt32.dll
// is loaded from the system directory only then.
#include <windows.h>
#include <dpapi.h>

#include <mutex>

#include "base/win/dll.h"
#include "base/win/system_error.h"
#include "crypto/secret_internal.h"

namespace nimbrel::crypto::detail {
namespace {

using CryptProtectDataFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID,
                                          CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using CryptUnprotectDataFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID,
                                            CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

// The entry points bound at run time and the reason binding failed; when failure is non-empty,
// callers must not use the pointers, which may be null.
struct Procs {
  CryptProtectDataFn protect = nullptr;
  CryptUnprotectDataFn unprotect = nullptr;
  LocalFreeFn localFree = nullptr;
  std::string failure;  // why binding failed, when it did
};

// Binds once per process: call_once runs the lambda for the first caller while concurrent callers
// wait, and the static module handle keeps crypt32.dll loaded for as long as the pointers are
// used.
const Procs& procs() {
  static win::UniqueModule crypt32;
  static Procs p;
  static std::once_flag once;
  std::call_once(once, [] {
    crypt32 = win::LoadSystemDll(L"crypt32.dll");
    if (!crypt32) {
      // GetLastError is read straight after the failed load; this text is what ProtectBytes and
      // UnprotectBytes return on every later call.
      p.failure = "cannot load crypt32.dll: " + win::SystemMessage(::GetLastError());
      return;
    }
    // kernel32.dll is mapped in every Windows process, so a handle lookup is enough here.
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    p.protect = win::GetProc<CryptProtectDataFn>(crypt32.get(), "CryptProtectData");
    p.unprotect = win::GetProc<CryptUnprotectDataFn>(crypt32.get(), "CryptUnprotectData");
    p.localFree = win::GetProc<LocalFreeFn>(kernel32, "LocalFree");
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
  // Wipes the buffer before freeing it so decrypted bytes do not linger in freed memory; a null
  // pointer means the call failed and nothing is freed.
  ~OutputBlob() {
    if (blob.pbData != nullptr) {
      ::SecureZeroMemory(blob.pbData, blob.cbData);
      localFree_(blob.pbData);
    }
  }
  OutputBlob(const OutputBlob&) = delete;
  OutputBlob& operator=(const OutputBlob&) = delete;

  // Copies the bytes out, so the result outlives the buffer that the destructor wipes.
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
  // DATA_BLOB holds a non-const pointer; the blob borrows the caller's bytes and must not outlive
  // them.
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return in;
}

}  // namespace

Result<std::string> ProtectBytes(std::string_view plain) {
  const Procs& p = procs();
  if (!p.failure.empty()) return Error::New(p.failure);
  // Keeps the size within what the DWORD cast in inputBlob can hold.
  if (plain.size() > 0x7fffffff) return Error::New("password too long to protect");
  DATA_BLOB in = inputBlob(plain);
  OutputBlob out(p.localFree);
  // No entropy, description, prompt or flags, matching the nulls that UnprotectBytes passes.
  if (!p.protect(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob)) {
    return Error::New(win::SystemMessage(::GetLastError()));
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
    return Error::New(win::SystemMessage(::GetLastError()));
  }
  return out.bytes();
}

}  // namespace nimbrel::crypto::detail
