// Test helper for the Wine runs: adds a certificate (a PEM file) to the
// current user's "Root" store, or removes it again.
//
//   wine_trust_ca.exe add|remove CA.pem
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lets CertContext free the certificate context on every return from main.
struct CertContextDeleter {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertContext = std::unique_ptr<const CERT_CONTEXT, CertContextDeleter>;

// CertCloseStore with flags 0 releases the store handle when a Store goes out of scope.
struct StoreDeleter {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreDeleter>;

// CryptStringToBinaryA is called twice: first with a null buffer to learn the decoded size in len,
// then to fill der. A length of 0 means the text ends at its NUL.
bool readDer(const char* path, std::vector<BYTE>* der) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string pem = ss.str();
  DWORD len = 0;
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr,
                            nullptr)) {
    return false;
  }
  der->resize(len);
  return CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der->data(), &len,
                              nullptr, nullptr) != 0;
}

}  // namespace

// Exit codes: 2 for bad usage or an unknown operation, 1 for a failure, 0 for success.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wine_trust_ca add|remove CA.pem\n");
    return 2;
  }
  std::vector<BYTE> der;
  if (!readDer(argv[2], &der)) {
    std::fprintf(stderr, "cannot read a PEM certificate from %s\n", argv[2]);
    return 1;
  }
  const std::string op = argv[1];
  if (op == "add") {
    if (!CertAddEncodedCertificateToSystemStoreW(L"Root", der.data(), static_cast<DWORD>(der.size()))) {
      std::fprintf(stderr, "CertAddEncodedCertificateToSystemStore failed: %lu\n", GetLastError());
      return 1;
    }
    return 0;
  }
  if (op == "remove") {
    // The context is built from the same bytes so that CERT_FIND_EXISTING matches that exact
    // certificate in the store.
    CertContext mine(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                  static_cast<DWORD>(der.size())));
    Store store(CertOpenSystemStoreW(0, L"Root"));
    if (!mine || !store) return 1;
    if (const CERT_CONTEXT* found = CertFindCertificateInStore(
            store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine.get(), nullptr)) {
      CertDeleteCertificateFromStore(found);  // frees `found`
    }
    return 0;
  }
  std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  return 2;
}
