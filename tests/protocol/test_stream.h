// Streams for tests: an in-memory pipe pair that runs the same everywhere
// (also under Wine), and on POSIX a socketpair-backed stream.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/stream.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace nimbrel::testing {

// One direction of an in-memory pipe.
struct PipeBuffer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<char> data;           // guarded by mu
  bool writer_closed = false;      // guarded by mu
  bool reader_closed = false;      // guarded by mu
  std::vector<std::size_t> writes; // size of every Write call, guarded by mu
};

// One end of an in-memory duplex pipe. Reads return at most `max_read`
// bytes at a time, so readers that assume whole messages per read fail.
class PipeStream : public Stream {
 public:
  PipeStream(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out,
             std::size_t max_read)
      : in_(std::move(in)), out_(std::move(out)), max_read_(max_read) {}
  ~PipeStream() override { (void)Close(); }

  Result<std::size_t> Read(void* buf, std::size_t n) override {
    std::unique_lock lock(in_->mu);
    in_->cv.wait(lock, [&] { return !in_->data.empty() || in_->writer_closed || in_->reader_closed; });
    if (in_->reader_closed) return ErrClosed;
    if (in_->data.empty()) return ErrEOF;
    const std::size_t k = std::min({n, max_read_, in_->data.size()});
    std::copy_n(in_->data.begin(), k, static_cast<char*>(buf));
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(k));
    return k;
  }

  Status Write(const void* buf, std::size_t n) override {
    std::lock_guard lock(out_->mu);
    if (out_->writer_closed || out_->reader_closed) return ErrClosed;
    const char* p = static_cast<const char*>(buf);
    out_->data.insert(out_->data.end(), p, p + n);
    out_->writes.push_back(n);
    out_->cv.notify_all();
    return Ok;
  }

  Status Close() override {
    for (auto* b : {in_.get(), out_.get()}) {
      std::lock_guard lock(b->mu);
      if (b == in_.get()) b->reader_closed = true;
      if (b == out_.get()) b->writer_closed = true;
      b->cv.notify_all();
    }
    return Ok;
  }

  std::string LocalAddress() const override { return "pipe"; }
  std::string RemoteAddress() const override { return "pipe"; }
  Status SetReadDeadline(Deadline) override { return Ok; }
  Status SetWriteDeadline(Deadline) override { return Ok; }

  // Sizes of the Write calls made on this end so far.
  std::vector<std::size_t> Writes() const {
    std::lock_guard lock(out_->mu);
    return out_->writes;
  }
  // Bytes written on this end and not yet read by the other.
  std::size_t Pending() const {
    std::lock_guard lock(out_->mu);
    return out_->data.size();
  }

 private:
  std::shared_ptr<PipeBuffer> in_, out_;
  std::size_t max_read_;
};

inline std::pair<std::unique_ptr<PipeStream>, std::unique_ptr<PipeStream>> MakePipe(
    std::size_t max_read = static_cast<std::size_t>(-1)) {
  auto ab = std::make_shared<PipeBuffer>(), ba = std::make_shared<PipeBuffer>();
  return {std::make_unique<PipeStream>(ba, ab, max_read),
          std::make_unique<PipeStream>(ab, ba, max_read)};
}

// A stream that replays fixed bytes, then reports EOF.
class BytesStream : public Stream {
 public:
  explicit BytesStream(std::string data, std::size_t max_read = static_cast<std::size_t>(-1))
      : data_(std::move(data)), max_read_(max_read) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    if (pos_ >= data_.size()) return ErrEOF;
    const std::size_t k = std::min({n, max_read_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status Write(const void*, std::size_t) override { return ErrClosed; }
  Status Close() override { return Ok; }
  std::string LocalAddress() const override { return "bytes"; }
  std::string RemoteAddress() const override { return "bytes"; }
  Status SetReadDeadline(Deadline) override { return Ok; }
  Status SetWriteDeadline(Deadline) override { return Ok; }
  std::size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
};

#ifndef _WIN32
// One end of a socketpair(AF_UNIX, SOCK_STREAM): a real kernel stream.
class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ~SocketStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    const ssize_t r = ::read(fd_, buf, n);
    if (r < 0) return Error::New(std::string("read: ") + std::strerror(errno));
    if (r == 0) return ErrEOF;
    return static_cast<std::size_t>(r);
  }
  Status Write(const void* buf, std::size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (r < 0) return Error::New(std::string("write: ") + std::strerror(errno));
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return Ok;
  }
  Status Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return Ok;
  }
  std::string LocalAddress() const override { return "unix"; }
  std::string RemoteAddress() const override { return "unix"; }
  Status SetReadDeadline(Deadline) override { return Ok; }
  Status SetWriteDeadline(Deadline) override { return Ok; }

 private:
  int fd_;
};

inline std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>> MakeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {std::make_unique<SocketStream>(fds[0]), std::make_unique<SocketStream>(fds[1])};
}
#endif

}  // namespace nimbrel::testing
