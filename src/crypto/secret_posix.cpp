// Password protection without DPAPI: AES-256-GCM under a random 32-byte key
// that belongs to the current user, kept in a file only that user can read:
// $XDG_CONFIG_HOME/nimbrel/secret.key, or ~/.config/nimbrel/secret.key. The
// key is created on first use.
//
// Blob: version byte (1) | 12-byte random nonce | ciphertext | 16-byte tag.
// The version byte is authenticated too.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/posix/fd.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "crypto/crypto.h"
#include "crypto/secret_internal.h"

namespace nimbrel::crypto::detail {
namespace {

// Written as the blob's first byte and fed to GCM as authenticated data, so changing it makes
// decryption fail.
constexpr unsigned char kBlobVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using posix::UniqueFd;

// The key material, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // A move copies the bytes and then wipes the source, so only one live object holds the key.
  Key(Key&& o) noexcept : bytes(o.bytes) { OPENSSL_cleanse(o.bytes.data(), o.bytes.size()); }
  // OPENSSL_cleanse is used because the compiler may not drop it, as it may a plain memset done
  // just before destruction.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Error osError(std::string_view op, std::string_view path, int err) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

Result<std::string> keyDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is absolute. Otherwise HOME, and failing that the password
  // database entry for the effective user, gives the home folder.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/nimbrel";
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  // Without a home folder there is no place for the key, so protection fails.
  if (home.empty()) return Error::New("cannot find the user's home directory for the secret key");
  return home + "/.config/nimbrel";
}

// Creates the missing folders of `dir` for this user only.
void makePrivateDirs(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    // mkdir with mode 0700 on each prefix. Existing folders keep their mode, and errors are left
    // for the key file's creation to report.
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
  }
}

// Reads the key, refusing a file that someone else owns or may read.
// `*missing` tells a missing file from every other failure.
Result<Key> readKey(const std::string& path, bool* missing) {
  *missing = false;
  // O_NOFOLLOW makes a symbolic link at the key path fail to open instead of being followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    *missing = err == ENOENT;
    return osError("open", path, err);
  }
  struct stat st;
  // The checks use fstat on the open descriptor, so they apply to the very file being read.
  if (::fstat(fd.get(), &st) != 0) return osError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("secret key " + path + " is not a regular file");
  if (st.st_uid != ::geteuid()) {
    return Error::New("secret key " + path + " belongs to another user");
  }
  // Any group or other permission bit is refused: 0640 fails, while 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    return Error::New(text::Format("secret key %s is open to other users (mode %04o); it must be 0600",
                                   path.c_str(), static_cast<unsigned>(st.st_mode & 07777)));
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return Error::New("secret key " + path + " is damaged (wrong size)");
  }
  Key key;
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", path, errno);
    // A read that ends early means the file shrank after the size check.
    if (n == 0) return Error::New("secret key " + path + " is damaged (wrong size)");
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Makes a new key file. It is written under a temporary name and linked into
// place, so a concurrent reader never sees a half-written key and of two
// processes creating it at once, the first one's key is kept.
Status createKey(const std::string& dir, const std::string& path) {
  makePrivateDirs(dir);
  std::string tmpl = dir + "/.secret.key.XXXXXX";
  // tmpl.data() is writable, so mkostemp replaces the XXXXXX in place and `tmpl` then holds the
  // real name.
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return osError("create", tmpl, errno);
  const std::string tmp = tmpl;
  // The temporary name is unlinked even after success: once linked, the key lives on under its
  // final name.
  ScopeExit unlinkTmp([&] { ::unlink(tmp.c_str()); });

  Key key;
  if (auto s = RandomBytes(key.bytes.data(), key.bytes.size()); !s) return s;
  std::size_t put = 0;
  while (put < kKeySize) {
    ssize_t n = ::write(fd.get(), key.bytes.data() + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("write", tmp, errno);
    put += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return osError("sync", tmp, errno);
  if (int err = fd.close(); err != 0) return osError("close", tmp, err);
  // EEXIST means another process linked its key first. That counts as success, and loadKey's
  // reread then returns that key.
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return osError("link", path, errno);
  }
  return Ok;
}

Result<Key> loadKey(bool createIfMissing) {
  auto dir = keyDirectory();
  if (!dir) return dir.error();
  const std::string path = *dir + "/secret.key";
  bool missing = false;
  auto key = readKey(path, &missing);
  // A good key, any failure other than a missing file, or a caller that may not create all end
  // here.
  if (key || !missing || !createIfMissing) return key;
  if (auto s = createKey(*dir, path); !s) return s.error();
  // Rereading puts the new file through the same owner, mode and size checks.
  return readKey(path, &missing);
}

Error opensslError(std::string_view what) { return Error::New("AES-GCM " + std::string(what) + " failed"); }

}  // namespace

Result<std::string> ProtectBytes(std::string_view plain) {
  auto key = loadKey(true);
  // Only protecting may create a key. UnprotectBytes passes false, so a missing key file fails
  // with its open error.
  if (!key) return Error::Wrap("cannot protect password: ", key.error());

  // The blob is laid out in one buffer. For a 5-byte password it is 1 + 12 + 5 + 16 = 34 bytes,
  // with the ciphertext at offset 13 and the tag at offset 18.
  std::string blob(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kBlobVersion;
  unsigned char* nonce = out + 1;
  unsigned char* ct = nonce + kNonceSize;
  // A fresh nonce on each call means protecting the same password twice gives different blobs.
  if (auto s = RandomBytes(nonce, kNonceSize); !s) return s.error();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) != 1) {
    return opensslError("set-up");
  }
  int total = 0;
  // GCM ciphertext is as long as the plaintext. An empty password skips this update and is covered
  // by the tag alone.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return opensslError("encryption");
  }
  total = plain.empty() ? 0 : len;
  // In GCM this writes no more bytes, but it must run before the tag can be read.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) != 1) return opensslError("encryption");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) != 1) {
    return opensslError("tag");
  }
  return blob;
}

Result<std::string> UnprotectBytes(std::string_view blob) {
  // The smallest valid blob, holding an empty password, is 1 + 12 + 16 = 29 bytes.
  if (blob.size() < 1 + kNonceSize + kTagSize) return Error::New("protected blob too short");
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  if (in[0] != kBlobVersion) return Error::New("unknown protected blob version");
  auto key = loadKey(false);
  if (!key) return key.error();

  const unsigned char* nonce = in + 1;
  const unsigned char* ct = nonce + kNonceSize;
  // For a 34-byte blob, ctLen is 34 - 29 = 5.
  const std::size_t ctLen = blob.size() - 1 - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag;
  std::memcpy(tag.data(), ct + ctLen, kTagSize);

  std::string plain(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) != 1) {
    return opensslError("set-up");
  }
  int total = 0;
  if (ctLen > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out, &len, ct, static_cast<int>(ctLen)) != 1) {
      return opensslError("decryption");
    }
    total = len;
  }
  // The expected tag must be set before DecryptFinal, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return opensslError("tag");
  }
  // A wrong key, a changed byte or a wrong tag shows up here. The output is wiped because it was
  // decrypted before authentication.
  if (EVP_DecryptFinal_ex(ctx.get(), out + total, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error::New("protected blob failed authentication");
  }
  return plain;
}

}  // namespace nimbrel::crypto::detail
