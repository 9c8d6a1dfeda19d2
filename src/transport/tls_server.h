// The TLS server side, for the Host program (Linux only).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/stream.h"
#include "crypto/crypto.h"
#include "transport/tls.h"

namespace nimbrel::transport {

// A certificate and its private key, both PEM.
struct TlsServerIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A fresh EC P-256 key and a self-signed certificate for it, valid from a day
// ago for ten years.
Result<TlsServerIdentity> CreateSelfSignedIdentity();

// The identity kept in `state_dir` (host-cert.pem and host-key.pem, the key
// readable by its owner only), created there on first use so that it stays
// the same across restarts. The folder is created (owner only) if missing.
// A half-present or unreadable pair is an error, never silently replaced.
Result<TlsServerIdentity> LoadOrCreateSelfSignedIdentity(const std::string& state_dir);

// SHA-256 of the identity's certificate in DER form: what clients see as
// PeerCertificateSha256.
Result<crypto::Digest> CertificateSha256(const TlsServerIdentity& identity);

// Runs a TLS server handshake (TLS 1.2 or 1.3) over `stream`. On failure the
// stream is closed and dropped.
Result<std::unique_ptr<TlsStream>> AcceptServerTLS(std::unique_ptr<Stream> stream,
                                                   const TlsServerIdentity& identity);

}  // namespace nimbrel::transport
