// TLS with OpenSSL over any Stream.
//
// The SSL object talks to two memory BIOs; this file moves the bytes between
// them and the stream beneath. Locking rules:
//   mu_       guards ssl_ and its BIOs; never held while the stream beneath
//             blocks.
//   write_mu_ keeps records in the order the engine produced them: taken
//             while mu_ is still held, kept while the bytes go out.
//   read_mu_  one reader of the stream beneath at a time.
// Lock order: read_mu_, then mu_, then write_mu_.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/openssl_ptr.h"
#include "transport/tls.h"
#include "transport/tls_server.h"

namespace nimbrel::transport {

namespace {

constexpr std::size_t kChunk = 16 * 1024;

// The first queued OpenSSL error as "tls: <reason>", clearing the queue.
Error SslError(const char* what) {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    reason = r != nullptr ? r : "error code " + std::to_string(ERR_GET_REASON(code));
  } else {
    reason = what;
  }
  ERR_clear_error();
  return Error::New("tls: " + reason);
}

class OpenSslStream final : public TlsStream {
 public:
  OpenSslStream(SslCtxPtr ctx, SslPtr ssl, Stream* io)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)), io_(io) {}

  ~OpenSslStream() override = default;

  Status Handshake() {
    auto r = Drive([](SSL* s) { return SSL_do_handshake(s); }, nullptr);
    if (!r) return r.error();
    if (X509Ptr cert{SSL_get1_peer_certificate(ssl_.get())}) {
      unsigned int len = 0;
      X509_digest(cert.get(), EVP_sha256(), fingerprint_.data(), &len);
    }
    int v = SSL_version(ssl_.get());
    version_ = v == TLS1_3_VERSION ? "TLS 1.3" : v == TLS1_2_VERSION ? "TLS 1.2" : SSL_get_version(ssl_.get());
    return Ok;
  }

  void Adopt(std::unique_ptr<Stream> inner) {
    inner_ = std::move(inner);
    io_ = inner_.get();
  }

  Result<std::size_t> Read(void* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    int want = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    auto r = Drive([&](SSL* s) { return SSL_read(s, buf, want); }, nullptr);
    if (!r) return r.error();
    return static_cast<std::size_t>(*r);
  }

  Status Write(const void* buf, std::size_t n) override {
    {
      std::lock_guard lock(mu_);
      if (write_err_) return *write_err_;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
      int chunk = static_cast<int>(std::min<std::size_t>(n, 4 * kChunk));
      auto r = Drive([&](SSL* s) { return SSL_write(s, p, chunk); }, &write_err_);
      if (!r) return r.error();
      p += *r;
      n -= static_cast<std::size_t>(*r);
    }
    return Ok;
  }

  Status Close() override {
    if (closed_.exchange(true)) return Ok;
    // A close_notify is a courtesy: sent only when nobody is using the engine
    // or the stream beneath, and never waited on for long.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && handshake_done_) {
      SSL_shutdown(ssl_.get());
      std::string out = TakeOutput();
      std::unique_lock wlock(write_mu_, std::try_to_lock);
      lock.unlock();
      if (wlock.owns_lock() && !out.empty()) {
        (void)io_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        (void)io_->Write(out.data(), out.size());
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

  void MarkHandshakeDone() {
    std::lock_guard lock(mu_);
    handshake_done_ = true;
  }

 private:
  // Ciphertext the engine has produced and not yet sent. Needs mu_.
  std::string TakeOutput() {
    std::string out;
    BIO* wbio = SSL_get_wbio(ssl_.get());
    char buf[kChunk];
    for (;;) {
      int r = BIO_read(wbio, buf, sizeof buf);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }

  // Runs `op` on the engine until it makes progress, sending what it
  // produces and feeding it what the stream beneath delivers. A failure to
  // send is kept in `sticky` (when given): a record cut in half leaves the
  // outgoing side unusable.
  template <class Op>
  Result<int> Drive(Op op, std::optional<Error>* sticky) {
    for (;;) {
      std::unique_lock lock(mu_);
      if (closed_.load()) return Error(ErrClosed);
      ERR_clear_error();
      int r = op(ssl_.get());
      int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      std::optional<Error> fail;
      if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) fail = SslError("protocol error");
      std::string out = TakeOutput();
      std::unique_lock wlock(write_mu_);
      lock.unlock();
      if (!out.empty()) {
        if (auto s = io_->Write(out.data(), out.size()); !s) {
          Error e = closed_.load() ? Error(ErrClosed) : s.error();
          if (sticky != nullptr) {
            std::lock_guard relock(mu_);
            *sticky = e;
          }
          return e;
        }
      }
      wlock.unlock();
      if (fail) return *fail;
      if (err == SSL_ERROR_NONE) return r;
      if (err == SSL_ERROR_ZERO_RETURN) return Error(ErrEOF);
      if (err == SSL_ERROR_WANT_WRITE) continue;
      if (err != SSL_ERROR_WANT_READ) return SslError("unexpected engine state");
      if (auto s = Feed(); !s) return s.error();
    }
  }

  // Reads once from the stream beneath into the engine.
  Status Feed() {
    std::lock_guard rlock(read_mu_);
    {
      // Another reader may have fed the engine while this one waited.
      std::lock_guard lock(mu_);
      if (BIO_ctrl_pending(SSL_get_rbio(ssl_.get())) > 0) return Ok;
    }
    char buf[kChunk];
    auto n = io_->Read(buf, sizeof buf);
    if (!n) {
      if (closed_.load()) return ErrClosed;
      return n.error();
    }
    std::lock_guard lock(mu_);
    BIO_write(SSL_get_rbio(ssl_.get()), buf, static_cast<int>(*n));
    return Ok;
  }

  SslCtxPtr ctx_;
  SslPtr ssl_;                           // guarded by mu_
  std::unique_ptr<Stream> inner_;        // set once, before the stream is shared
  Stream* io_;                           // set once, before the stream is shared
  std::mutex mu_;
  std::mutex write_mu_;
  std::mutex read_mu_;
  std::atomic<bool> closed_{false};
  bool handshake_done_ = false;          // guarded by mu_
  std::optional<Error> write_err_;       // guarded by mu_
  crypto::Digest fingerprint_{};         // set by Handshake
  std::string version_;                  // set by Handshake
};

Result<SslPtr> NewSsl(SSL_CTX* ctx) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return SslError("out of memory");
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return SslError("out of memory");
  }
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl.get(), rbio, wbio);
  return ssl;
}

}  // namespace

Result<std::unique_ptr<TlsStream>> WrapClientTLS(std::unique_ptr<Stream>& stream) {
  if (!stream) return Error::New("tls: no stream to wrap");
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return SslError("cannot create context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), 0);
  // The Host's certificate is self-signed; its fingerprint is checked later.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  auto ssl = NewSsl(ctx.get());
  if (!ssl) return ssl.error();
  SSL_set_connect_state(ssl->get());

  auto tls = std::make_unique<OpenSslStream>(std::move(ctx), std::move(*ssl), stream.get());
  if (auto s = tls->Handshake(); !s) return s.error();
  tls->MarkHandshakeDone();
  tls->Adopt(std::move(stream));
  return std::unique_ptr<TlsStream>(std::move(tls));
}

// ---------------------------------------------------------------------------
// Server side.

namespace {

Result<std::pair<X509Ptr, PkeyPtr>> ParseIdentity(const TlsServerIdentity& id) {
  BioPtr cbio(BIO_new_mem_buf(id.certificate_pem.data(), static_cast<int>(id.certificate_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!cert) return SslError("bad certificate");
  BioPtr kbio(BIO_new_mem_buf(id.private_key_pem.data(), static_cast<int>(id.private_key_pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!key) return SslError("bad private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return SslError("certificate and private key do not match");
  }
  return std::make_pair(std::move(cert), std::move(key));
}

}  // namespace

Result<crypto::Digest> CertificateSha256(const TlsServerIdentity& identity) {
  auto parsed = ParseIdentity(identity);
  if (!parsed) return parsed.error();
  crypto::Digest d{};
  unsigned int len = 0;
  X509_digest(parsed->first.get(), EVP_sha256(), d.data(), &len);
  return d;
}

Result<std::unique_ptr<TlsStream>> AcceptServerTLS(std::unique_ptr<Stream> stream,
                                                   const TlsServerIdentity& identity) {
  if (!stream) return Error::New("tls: no stream to wrap");
  auto fail = [&](const Error& e) -> Error {
    (void)stream->Close();
    return e;
  };
  auto parsed = ParseIdentity(identity);
  if (!parsed) return fail(parsed.error());
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(SslError("cannot create context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate(ctx.get(), parsed->first.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), parsed->second.get()) != 1) {
    return fail(SslError("cannot use identity"));
  }
  auto ssl = NewSsl(ctx.get());
  if (!ssl) return fail(ssl.error());
  SSL_set_accept_state(ssl->get());
  auto tls = std::make_unique<OpenSslStream>(std::move(ctx), std::move(*ssl), stream.get());
  if (auto s = tls->Handshake(); !s) return fail(s.error());
  tls->MarkHandshakeDone();
  tls->Adopt(std::move(stream));
  return std::unique_ptr<TlsStream>(std::move(tls));
}

}  // namespace nimbrel::transport
