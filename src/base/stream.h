// A bidirectional byte stream: plain TCP, TLS over any stream, or a WebRTC
// data channel. The sync protocol runs over any of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace nimbrel {

using Deadline = std::chrono::steady_clock::time_point;
// "No deadline".
inline constexpr Deadline kNoDeadline{};

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads up to `n` bytes, at least one, blocking until some arrive. Returns
  // ErrEOF at the end of the stream, ErrTimeout past the read deadline and
  // ErrClosed after Close.
  virtual Result<std::size_t> Read(void* buf, std::size_t n) = 0;

  // Writes all `n` bytes or fails (ErrTimeout past the write deadline,
  // ErrClosed after Close).
  virtual Status Write(const void* buf, std::size_t n) = 0;

  // Closes the stream. Safe to call more than once and from another thread
  // than the one blocked in Read or Write, which then fails at once.
  virtual Status Close() = 0;

  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;

  // kNoDeadline clears a deadline.
  virtual Status SetDeadline(Deadline d) {
    if (auto s = SetReadDeadline(d); !s) return s;
    return SetWriteDeadline(d);
  }
  virtual Status SetReadDeadline(Deadline d) = 0;
  virtual Status SetWriteDeadline(Deadline d) = 0;
};

// Reads exactly `n` bytes. A stream that ends early yields ErrEOF when nothing
// was read and an "unexpected EOF" error otherwise.
Status ReadFull(Stream& s, void* buf, std::size_t n);

extern const Error ErrUnexpectedEOF;

}  // namespace nimbrel
