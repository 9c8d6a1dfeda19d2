// TLS over any Stream: the client side that every push runs through, and the
// server side the Host program uses (Linux only, tls_server.h).
//
// The TLS engine never holds its lock while it waits on the stream beneath
// it, so one thread may read while another writes, and Close from any thread
// closes the stream beneath, which ends a blocked Read, Write or handshake at
// once. Deadlines are those of the stream beneath.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "base/stream.h"
#include "crypto/crypto.h"

namespace nimbrel::transport {

class TlsStream : public Stream {
 public:
  // SHA-256 of the peer's certificate in DER form (all zero when the peer
  // showed none, as a client usually does towards a server).
  virtual crypto::Digest PeerCertificateSha256() const = 0;

  // The negotiated protocol, "TLS 1.2" or "TLS 1.3".
  virtual std::string Version() const = 0;
};

// Runs a TLS client handshake over `stream`: TLS 1.2 at least, the library's
// highest version at most, no server name sent, the Host's certificate taken
// without verification of its chain or name (a later check pins its
// fingerprint), no client certificate, no ALPN. No time limit of its own:
// closing `stream` from another thread ends it.
//
// Ownership: on success `stream` is moved into the TLS stream (it is left
// null), and closing the TLS stream closes it. On failure `stream` is left
// with the caller untouched and open, and the handshake error is returned
// unwrapped.
Result<std::unique_ptr<TlsStream>> WrapClientTLS(std::unique_ptr<Stream>& stream);

}  // namespace nimbrel::transport
