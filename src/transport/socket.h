// TCP streams, dialing and listening.
//
// TcpStream is the plain TCP Stream of the direct and relay routes. Its
// socket is released only by the destructor: Close from another thread shuts
// the connection down, which makes a blocked Read or Write fail at once,
// without the race of a closed handle number being reused under a reader.
//
// Error texts follow the shape users and logs know from other tools:
//   "dial tcp 127.0.0.1:9: connect: connection refused"
//   "dial tcp 10.0.0.1:80: i/o timeout"
//   "read tcp 127.0.0.1:5000->127.0.0.1:6000: i/o timeout"
// Time-outs wrap ErrTimeout, closed streams ErrClosed and cancelled dials
// ErrContextCancelled, so callers test identity rather than text. The end of
// the data is ErrEOF itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/stream.h"

namespace nimbrel::transport {

// A connected TCP socket. Created by DialTcp or TcpListener::Accept.
class TcpStream final : public Stream {
 public:
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Result<std::size_t> Read(void* buf, std::size_t n) override;
  Status Write(const void* buf, std::size_t n) override;
  Status Close() override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  Status SetReadDeadline(Deadline d) override;
  Status SetWriteDeadline(Deadline d) override;

  struct Impl;
  explicit TcpStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a TCP connection to `address` ("host:port", "[v6]:port"). The
// connect, name resolution included, must finish within `timeout` (zero or
// negative: no limit of its own); a cancelled `ctx` ends it at once.
Result<std::unique_ptr<Stream>> DialTcp(const Context& ctx,
                                        std::string_view address,
                                        std::chrono::nanoseconds timeout);

// A listening TCP socket. Move-only.
class TcpListener {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port). `backlog` is the
  // kernel's queue of connections not yet accepted.
  static Result<TcpListener> Listen(std::string_view address, int backlog = 64);

  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Waits for the next connection. Fails with ErrClosed once Close has been
  // called (from any thread), and with ErrContextCancelled when `ctx` is.
  Result<std::unique_ptr<Stream>> Accept();
  Result<std::unique_ptr<Stream>> Accept(const Context& ctx);

  // Stops listening; a blocked Accept fails at once. Idempotent.
  void Close();

  // The bound address, "ip:port".
  std::string Addr() const;
  std::uint16_t Port() const;

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" or "[host]:port" the usual way: exactly one colon outside
// brackets. Errors read "address X: missing port in address" and the like.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view address);

// "ip:port", with the IP in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace nimbrel::transport
