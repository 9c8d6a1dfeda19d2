// TLS client with Schannel over any Stream.
//
// Settings: TLS 1.2 at least, the system's highest version at most, no target
// name (so no server name is sent), manual certificate validation that this
// code never performs (the fingerprint is pinned later), no client
// certificate. Some Schannel providers ignore the disabled-protocol mask, so
// the negotiated protocol is checked once more after the handshake.
//
// Locking rules, as in the OpenSSL engine:
//   mu_       guards the security context and the buffers below; never held
//             while the stream beneath blocks.
//   write_mu_ keeps records in the order they were sealed: taken while mu_ is
//             still held, kept while the bytes go out.
//   read_mu_  one reader of the stream beneath at a time.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS and TLS_PARAMETERS
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>
#include <sspi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/win/system_error.h"
#include "crypto/crypto.h"
#include "transport/tls.h"

namespace nimbrel::transport {

namespace {

// These flags go to every InitializeSecurityContextW call. ISC_REQ_ALLOCATE_MEMORY makes Schannel
// allocate the output tokens that ContextBuffer later frees. ISC_REQ_MANUAL_CRED_VALIDATION leaves
// the server certificate unchecked here.
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                ISC_REQ_EXTENDED_ERROR;
// This set serves twice: as the enabled protocols in the classic credential layout, and as the
// test applied to the negotiated protocol after the handshake.
constexpr DWORD kAllowedProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
// This is the size of one read from the stream beneath. Both the handshake and Read append to what
// is already buffered, so a record larger than one read simply takes several reads.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;

// win::SystemText supplies the system message for the code. When there is none, only the hex code
// follows `what`; a status of 42, for example, gives "tls: decrypt failed (0x0000002A)".
Error SspiError(const char* what, SECURITY_STATUS status) {
  const std::string text = win::SystemText(static_cast<DWORD>(status));
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  if (text.empty()) return Error::New(std::string("tls: ") + what + " failed (" + code + ")");
  return Error::New(std::string("tls: ") + what + ": " + text + " (" + code + ")");
}

// Owns a credentials handle.
class Credentials {
 public:
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  // The handle is freed only when set_valid marked it, which happens after
  // AcquireCredentialsHandleW succeeded.
  ~Credentials() {
    if (valid_) ::FreeCredentialsHandle(&h_);
  }
  CredHandle* get() { return &h_; }
  void set_valid() { valid_ = true; }

 private:
  CredHandle h_{};
  bool valid_ = false;
};

// Owns a security context handle.
class SecurityContext {
 public:
  SecurityContext() = default;
  SecurityContext(const SecurityContext&) = delete;
  SecurityContext& operator=(const SecurityContext&) = delete;
  ~SecurityContext() {
    if (valid_) ::DeleteSecurityContext(&h_);
  }
  // get returns null until the context exists. out hands Schannel the handle storage to fill even
  // before that.
  CtxtHandle* get() { return valid_ ? &h_ : nullptr; }
  CtxtHandle* out() { return &h_; }
  void set_valid() { valid_ = true; }
  bool valid() const { return valid_; }

 private:
  CtxtHandle h_{};
  bool valid_ = false;
};

// A buffer Schannel allocated (ISC_REQ_ALLOCATE_MEMORY).
struct ContextBuffer {
  void* p = nullptr;
  ContextBuffer() = default;
  ContextBuffer(const ContextBuffer&) = delete;
  ContextBuffer& operator=(const ContextBuffer&) = delete;
  // The token is freed on every path out of the scope, including the early returns that follow a
  // failed write.
  ~ContextBuffer() {
    if (p != nullptr) ::FreeContextBuffer(p);
  }
};

// Tries the SCH_CREDENTIALS layout first, which disables the older protocols through
// TLS_PARAMETERS. On any failure it falls back to SCHANNEL_CRED, which enables kAllowedProtocols
// instead; only the second status is reported.
Status AcquireCredentials(Credentials& creds) {
  TimeStamp expiry;
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT |
                                  SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS cred{};
  cred.dwVersion = SCH_CREDENTIALS_VERSION;
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  cred.cTlsParameters = 1;
  cred.pTlsParameters = &params;
  SECURITY_STATUS st = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                   SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                                   creds.get(), &expiry);
  if (st == SEC_E_OK) {
    creds.set_valid();
    return Ok;
  }
  // Systems older than the SCH_CREDENTIALS layout take the classic one.
  SCHANNEL_CRED old{};
  old.dwVersion = SCHANNEL_CRED_VERSION;
  old.grbitEnabledProtocols = kAllowedProtocols;
  old.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  st = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                   &old, nullptr, nullptr, creds.get(), &expiry);
  if (st != SEC_E_OK) return SspiError("AcquireCredentialsHandle", st);
  creds.set_valid();
  return Ok;
}

// A TLS client over a Stream. Handshake runs on one thread before the object is shared. After
// that, Read decrypts encrypted_ into plain_, and Write seals one record per chunk.
class SchannelStream final : public TlsStream {
 public:
  explicit SchannelStream(Stream* io) : io_(io) {}
  ~SchannelStream() override = default;

  Status Handshake() {
    if (auto s = AcquireCredentials(creds_); !s) return s;
    std::string in;
    bool first = true;
    for (;;) {
      // in_bufs[1] is where Schannel reports, as SECBUFFER_EXTRA, how many trailing bytes of `in`
      // it did not consume.
      SecBuffer in_bufs[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_bufs};
      SecBuffer out_bufs[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out_bufs};
      unsigned long attrs = 0;
      // The first call passes no context and no input, and Schannel produces the opening message.
      // Later calls pass the context and the bytes received so far.
      SECURITY_STATUS st = ::InitializeSecurityContextW(
          creds_.get(), first ? nullptr : ctx_.get(), nullptr, kContextFlags, 0, 0,
          first ? nullptr : &in_desc, 0, ctx_.out(), &out_desc, &attrs, nullptr);
      // The context exists only after the first call succeeds. Once marked, it stays valid, so the
      // destructor deletes it even after a later failure.
      if (first && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)) ctx_.set_valid();
      first = false;
      ContextBuffer token;
      token.p = out_bufs[0].pvBuffer;
      // A token produced with a failing status is sent as well. A write error in that case is
      // ignored, so the handshake error is the one returned.
      if (out_bufs[0].cbBuffer > 0 && out_bufs[0].pvBuffer != nullptr &&
          (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || FAILED(st))) {
        auto s = io_->Write(out_bufs[0].pvBuffer, out_bufs[0].cbBuffer);
        if (!s && !FAILED(st)) return s;
      }
      // When only part of a message has arrived, `in` is kept whole and grown by one read before
      // the call is retried.
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (auto s = ReadMore(in); !s) return s;
        continue;
      }
      if (FAILED(st)) return SspiError("handshake", st);
      // Bytes of the next message that came with this one.
      std::string extra;
      // The extra bytes are the tail of `in`. For example, with `in` of 300 bytes and cbBuffer 40,
      // bytes 260 to 299 are kept.
      if (in_bufs[1].BufferType == SECBUFFER_EXTRA && in_bufs[1].cbBuffer > 0) {
        extra = in.substr(in.size() - in_bufs[1].cbBuffer);
      }
      in = std::move(extra);
      if (st == SEC_E_OK) break;
      if (st == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // no client certificate to offer
      if (st != SEC_I_CONTINUE_NEEDED) return SspiError("handshake", st);
      // The stream is read only when nothing was left over. Left-over bytes are handed to the next
      // call first.
      if (in.empty()) {
        if (auto s = ReadMore(in); !s) return s;
      }
    }
    // Bytes that arrived past the final handshake message are record data. Read decrypts them
    // before it reads the stream again.
    encrypted_ = std::move(in);  // application data that followed the handshake

    SecPkgContext_ConnectionInfo info{};
    SECURITY_STATUS st = ::QueryContextAttributesW(ctx_.get(), SECPKG_ATTR_CONNECTION_INFO, &info);
    if (st != SEC_E_OK) return SspiError("reading the connection's protocol", st);
    // A provider that ignored the disabled-protocol mask is caught here: any protocol outside
    // kAllowedProtocols fails the handshake.
    if ((info.dwProtocol & kAllowedProtocols) == 0) {
      return Error::New("tls: server selected a protocol version below TLS 1.2");
    }
    version_ = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0 ? "TLS 1.3" : "TLS 1.2";
    // Write uses sizes_ for the record header, the trailer and the largest message.
    st = ::QueryContextAttributesW(ctx_.get(), SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (st != SEC_E_OK) return SspiError("reading the stream sizes", st);
    PCCERT_CONTEXT cert = nullptr;
    st = ::QueryContextAttributesW(ctx_.get(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (st == SEC_E_OK && cert != nullptr) {
      // The digest covers the DER bytes. With no certificate from the peer, fingerprint_ stays all
      // zero.
      fingerprint_ = crypto::Sha256Of(std::string_view(reinterpret_cast<const char*>(cert->pbCertEncoded),
                                                       cert->cbCertEncoded));
      ::CertFreeCertificateContext(cert);
    }
    handshake_done_ = true;
    return Ok;
  }

  void Adopt(std::unique_ptr<Stream> inner) {
    inner_ = std::move(inner);
    io_ = inner_.get();
  }

  Result<std::size_t> Read(void* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (closed_.load()) return Error(ErrClosed);
        // Buffered plaintext is returned before anything else, even after the peer has closed.
        if (!plain_.empty()) {
          std::size_t k = std::min(n, plain_.size());
          std::memcpy(buf, plain_.data(), k);
          plain_.erase(0, k);
          return k;
        }
        // ErrEOF is reported only once the plaintext that came before the close_notify has been
        // drained.
        if (peer_closed_) return Error(ErrEOF);
        // A record still incomplete yields false and falls through to Feed. True loops back to
        // hand out the new plaintext.
        if (!encrypted_.empty()) {
          auto progressed = DecryptLocked(lock);
          if (!progressed) return progressed.error();
          if (*progressed) continue;
        }
      }
      // Feed runs with mu_ released, so a blocked read does not stall Write or Close.
      if (auto s = Feed(); !s) return s.error();
    }
  }

  Status Write(const void* buf, std::size_t n) override {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      std::unique_lock lock(mu_);
      if (closed_.load()) return ErrClosed;
      if (write_err_) return *write_err_;
      // Each record carries at most cbMaximumMessage bytes. With 16384 and n of 40000, for
      // example, the records carry 16384, 16384 and 7232 bytes.
      std::size_t k = std::min<std::size_t>(n, sizes_.cbMaximumMessage);
      // The layout is header, then data, then trailer. EncryptMessage seals the record in place
      // within this one string.
      std::string record(sizes_.cbHeader + k + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, p, k);
      SecBuffer bufs[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(k), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + k},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      SECURITY_STATUS st = ::EncryptMessage(ctx_.get(), 0, &desc, 0);
      if (st != SEC_E_OK) return SspiError("encrypt", st);
      // Schannel may shrink the trailer, so the record is cut to the lengths it actually wrote.
      record.resize(bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
      // write_mu_ is taken before mu_ is released, so records leave in the order they were sealed.
      std::unique_lock wlock(write_mu_);
      lock.unlock();
      // A failed write may have cut a record in half. The error is kept in write_err_, so every
      // later Write fails with it.
      if (auto s = io_->Write(record.data(), record.size()); !s) {
        Error e = closed_.load() ? Error(ErrClosed) : s.error();
        std::lock_guard relock(mu_);
        write_err_ = e;
        return e;
      }
      p += k;
      n -= k;
    }
    return Ok;
  }

  Status Close() override {
    if (closed_.exchange(true)) return Ok;
    // If another thread holds mu_, the close_notify is skipped and the stream beneath is closed at
    // once, which ends that thread's blocked call.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && handshake_done_) {
      std::string alert = ShutdownTokenLocked();
      std::unique_lock wlock(write_mu_, std::try_to_lock);
      lock.unlock();
      if (wlock.owns_lock() && !alert.empty()) {
        (void)io_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        (void)io_->Write(alert.data(), alert.size());
      }
    }
    return io_->Close();
  }

  std::string LocalAddress() const override { return io_->LocalAddress(); }
  std::string RemoteAddress() const override { return io_->RemoteAddress(); }
  Status SetDeadline(Deadline d) override { return io_->SetDeadline(d); }
  Status SetReadDeadline(Deadline d) override { return io_->SetReadDeadline(d); }
  Status SetWriteDeadline(Deadline d) override { return io_->SetWriteDeadline(d); }
  crypto::Digest PeerCertificateSha256() const override { return fingerprint_; }
  std::string Version() const override { return version_; }

 private:
  // Appends one read from the stream beneath (handshake only: single thread).
  Status ReadMore(std::string& in) {
    char buf[kReadChunk];
    auto n = io_->Read(buf, sizeof buf);
    if (!n) return n.error();
    in.append(buf, *n);
    return Ok;
  }

  // read_mu_ allows one reader at a time. The bytes read are appended under mu_ only after the
  // read has returned.
  Status Feed() {
    std::lock_guard rlock(read_mu_);
    char buf[kReadChunk];
    auto n = io_->Read(buf, sizeof buf);
    if (!n) {
      if (closed_.load()) return ErrClosed;
      return n.error();
    }
    std::lock_guard lock(mu_);
    encrypted_.append(buf, *n);
    return Ok;
  }

  // Decrypts what it can of encrypted_; false when a whole record is still
  // missing. Needs mu_ (held by `lock`; released while a renegotiation reply
  // goes out).
  Result<bool> DecryptLocked(std::unique_lock<std::mutex>& lock) {
    // The whole buffer goes in as one DATA buffer. Schannel decrypts in place and retypes the
    // buffers as header, data, trailer and extra.
    SecBuffer bufs[4] = {{static_cast<unsigned long>(encrypted_.size()), SECBUFFER_DATA, encrypted_.data()},
                         {0, SECBUFFER_EMPTY, nullptr},
                         {0, SECBUFFER_EMPTY, nullptr},
                         {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS st = ::DecryptMessage(ctx_.get(), &desc, 0, nullptr);
    // Nothing is consumed when a record is incomplete. Read then feeds more bytes and tries again.
    if (st == SEC_E_INCOMPLETE_MESSAGE) return false;
    if (st != SEC_E_OK && st != SEC_I_CONTEXT_EXPIRED && st != SEC_I_RENEGOTIATE) {
      return SspiError("decrypt", st);
    }
    std::string data;
    std::string extra;
    // data and extra point into encrypted_, so both are copied out before encrypted_ is replaced.
    for (const SecBuffer& b : bufs) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) data.assign(static_cast<char*>(b.pvBuffer), b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
        extra.assign(static_cast<char*>(b.pvBuffer), b.cbBuffer);
      }
    }
    plain_ += data;
    encrypted_ = std::move(extra);
    // SEC_I_CONTEXT_EXPIRED marks the peer's close_notify. Later Reads return ErrEOF once plain_
    // is empty.
    if (st == SEC_I_CONTEXT_EXPIRED) {
      peer_closed_ = true;
      return true;
    }
    if (st == SEC_I_RENEGOTIATE) {
      // Post-handshake messages (TLS 1.3 tickets, key updates) go back into
      // the handshake function; its answer, if any, is sent.
      SecBuffer in_bufs[2] = {{static_cast<unsigned long>(encrypted_.size()), SECBUFFER_TOKEN, encrypted_.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_bufs};
      SecBuffer out_bufs[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out_bufs};
      unsigned long attrs = 0;
      // The bytes that followed the record are passed on. With none, no input buffer is given.
      SECURITY_STATUS r = ::InitializeSecurityContextW(creds_.get(), ctx_.get(), nullptr, kContextFlags, 0, 0,
                                                       encrypted_.empty() ? nullptr : &in_desc, 0, ctx_.out(),
                                                       &out_desc, &attrs, nullptr);
      ContextBuffer token;
      token.p = out_bufs[0].pvBuffer;
      std::string left;
      if (in_bufs[1].BufferType == SECBUFFER_EXTRA && in_bufs[1].cbBuffer > 0) {
        left = encrypted_.substr(encrypted_.size() - in_bufs[1].cbBuffer);
      }
      // Left-over bytes replace encrypted_ only on success. On SEC_E_INCOMPLETE_MESSAGE,
      // encrypted_ is kept whole for the next attempt.
      if (r == SEC_E_OK || r == SEC_I_CONTINUE_NEEDED) encrypted_ = std::move(left);
      if (FAILED(r) && r != SEC_E_INCOMPLETE_MESSAGE) return SspiError("renegotiate", r);
      if (out_bufs[0].cbBuffer > 0 && out_bufs[0].pvBuffer != nullptr) {
        std::string reply(static_cast<char*>(out_bufs[0].pvBuffer), out_bufs[0].cbBuffer);
        // The reply follows the same order as Write: write_mu_ first, then mu_ released. mu_ is
        // locked again before returning, because the caller's lock still owns it.
        std::unique_lock wlock(write_mu_);
        lock.unlock();
        auto s = io_->Write(reply.data(), reply.size());
        wlock.unlock();
        lock.lock();
        if (!s) return s.error();
      }
      // SEC_E_INCOMPLETE_MESSAGE returns false, so Read feeds the stream before it decrypts again.
      return r != SEC_E_INCOMPLETE_MESSAGE;
    }
    return true;
  }

  // The close_notify alert to send. Needs mu_.
  std::string ShutdownTokenLocked() {
    // ApplyControlToken with SCHANNEL_SHUTDOWN marks the context as closing. The following
    // InitializeSecurityContextW call then produces the close_notify alert.
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer b{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc d{SECBUFFER_VERSION, 1, &b};
    if (::ApplyControlToken(ctx_.get(), &d) != SEC_E_OK) return "";
    SecBuffer out_bufs[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out_bufs};
    unsigned long attrs = 0;
    SECURITY_STATUS st = ::InitializeSecurityContextW(creds_.get(), ctx_.get(), nullptr, kContextFlags, 0, 0,
                                                      nullptr, 0, ctx_.out(), &out_desc, &attrs, nullptr);
    ContextBuffer token;
    token.p = out_bufs[0].pvBuffer;
    // On failure an empty string is returned, and Close then sends nothing.
    if (FAILED(st) || out_bufs[0].pvBuffer == nullptr) return "";
    return std::string(static_cast<char*>(out_bufs[0].pvBuffer), out_bufs[0].cbBuffer);
  }

  Credentials creds_;
  SecurityContext ctx_;                 // guarded by mu_ after the handshake
  std::unique_ptr<Stream> inner_;       // set once, before the stream is shared
  Stream* io_;                          // set once, before the stream is shared
  std::mutex mu_;
  std::mutex write_mu_;
  std::mutex read_mu_;
  std::atomic<bool> closed_{false};
  bool handshake_done_ = false;         // set before the stream is shared
  bool peer_closed_ = false;            // guarded by mu_
  std::string encrypted_;               // guarded by mu_
  std::string plain_;                   // guarded by mu_
  std::optional<Error> write_err_;      // guarded by mu_
  SecPkgContext_StreamSizes sizes_{};   // set by Handshake
  crypto::Digest fingerprint_{};        // set by Handshake
  std::string version_;                 // set by Handshake
};

}  // namespace

Result<std::unique_ptr<TlsStream>> WrapClientTLS(std::unique_ptr<Stream>& stream) {
  if (!stream) return Error::New("tls: no stream to wrap");
  auto tls = std::make_unique<SchannelStream>(stream.get());
  if (auto s = tls->Handshake(); !s) return s.error();
  tls->Adopt(std::move(stream));
  return std::unique_ptr<TlsStream>(std::move(tls));
}

}  // namespace nimbrel::transport
