// The Host's self-signed TLS identity, created once and kept on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/posix/fd.h"
#include "transport/openssl_ptr.h"
#include "transport/tls_server.h"

namespace nimbrel::transport {

namespace {

// Builds the error from the newest queued OpenSSL code and then clears the whole queue, so a later
// failure cannot report a stale reason. With an empty queue, or a code that has no reason text,
// only `what` is returned.
Error OpenSslFailure(const std::string& what) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* r = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Error::New(what + (r != nullptr ? std::string(": ") + r : std::string()));
}

// BIO_get_mem_data yields a pointer into the memory BIO and its byte count. The std::string copies
// those bytes, so the result stays valid after the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Reads the file in binary mode, so the PEM text comes back byte for byte. When the open fails,
// the message carries strerror(errno).
Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `data` to `path` through a temporary file created with `mode`, so
// that a crash never leaves half a file under the final name.
Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  // The temporary name sits beside the target, so the rename stays within one folder. A leftover
  // from an earlier crash is unlinked first, because O_EXCL would otherwise refuse to create the
  // file.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  posix::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!f) return Error::New("cannot create " + tmp + ": " + std::strerror(errno));
  std::size_t done = 0;
  // ::write may store fewer bytes than asked or be interrupted. The loop resumes at `done` until
  // every byte is written and retries on EINTR.
  while (done < data.size()) {
    ssize_t r = ::write(f.get(), data.data() + done, data.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::New("cannot write " + tmp + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(r);
  }
  // fsync comes before the rename, so the final name only ever points at contents already flushed
  // to disk.
  if (::fsync(f.get()) != 0) return Error::New("cannot write " + tmp + ": " + std::strerror(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::New("cannot rename " + tmp + ": " + std::strerror(errno));
  }
  return Ok;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<TlsServerIdentity> CreateSelfSignedIdentity() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslFailure("cannot generate key");
  X509Ptr cert(X509_new());
  if (!cert) return OpenSslFailure("cannot create certificate");
  // X.509 versions count from zero, so 2 selects a version 3 certificate.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslFailure("cannot draw serial");
  // BN_bin2bn reads the 16 bytes as unsigned. Clearing the top bit keeps the serial positive
  // within 16 bytes, because DER would otherwise prepend a zero byte.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // notBefore is set a day in the past, so a peer whose clock runs up to a day behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("nimbrel-host"), -1, -1, 0);
  // Issuer and subject are the same name, which is what makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return OpenSslFailure("cannot sign certificate");

  BioPtr cbio(BIO_new(BIO_s_mem()));
  BioPtr kbio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cbio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslFailure("cannot encode identity");
  }
  return TlsServerIdentity{BioText(cbio.get()), BioText(kbio.get())};
}

Result<TlsServerIdentity> LoadOrCreateSelfSignedIdentity(const std::string& state_dir) {
  if (state_dir.empty()) return Error::New("no folder given for the TLS identity");
  // The folder is created with mode 0700. An existing folder is accepted as it is, and its mode is
  // left unchanged.
  if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::New("cannot create " + state_dir + ": " + std::strerror(errno));
  }
  const std::string cert_path = state_dir + "/host-cert.pem";
  const std::string key_path = state_dir + "/host-key.pem";
  bool have_cert = Exists(cert_path);
  bool have_key = Exists(key_path);
  if (have_cert && have_key) {
    auto cert = ReadWhole(cert_path);
    if (!cert) return cert.error();
    auto key = ReadWhole(key_path);
    if (!key) return key.error();
    TlsServerIdentity id{std::move(*cert), std::move(*key)};
    // CertificateSha256 parses both PEM texts and checks that the key matches the certificate.
    // Files that fail this check are reported as an error, never overwritten.
    if (auto d = CertificateSha256(id); !d) {
      return Error::Wrap("stored TLS identity in " + state_dir + " is unusable: ", d.error());
    }
    return id;
  }
  // Exactly one of the two files exists. The message names the missing one.
  if (have_cert || have_key) {
    return Error::New("stored TLS identity in " + state_dir + " is incomplete: " +
                      (have_cert ? key_path : cert_path) + " is missing");
  }
  auto id = CreateSelfSignedIdentity();
  if (!id) return id.error();
  // The key first: a certificate on disk always has its key beside it.
  if (auto s = WriteFileAtomic(key_path, id->private_key_pem, 0600); !s) return s.error();
  // The certificate holds no secret, so it gets mode 0644, while the key gets 0600.
  if (auto s = WriteFileAtomic(cert_path, id->certificate_pem, 0644); !s) return s.error();
  return id;
}

}  // namespace nimbrel::transport
