// Small servers the transport tests talk to over real loopback sockets.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/stream.h"
#include "transport/socket.h"

namespace nimbrel::transport::testing {

// Runs `serve` on the first connection accepted on 127.0.0.1, on its own
// thread. Stop() (or the destructor) closes the listener and joins.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(Stream&)> serve, int backlog = 16)
      : listener_(*TcpListener::Listen("127.0.0.1:0", backlog)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      auto conn = listener_.Accept(stop_);
      if (!conn) return;
      serve(**conn);
      (void)(*conn)->Close();
    });
  }
  ~OneShotServer() { Stop(); }
  void Stop() {
    stop_.Cancel();
    listener_.Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string Addr() const { return listener_.Addr(); }
  TcpListener& Listener() { return listener_; }

 private:
  TcpListener listener_;
  Context stop_;
  std::thread thread_;
};

// Reads up to and including the first line feed (or to the end).
inline std::string ReadLine(Stream& s) {
  std::string line;
  char c;
  while (true) {
    auto n = s.Read(&c, 1);
    if (!n) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

inline void WriteText(Stream& s, const std::string& text) { (void)s.Write(text.data(), text.size()); }

// Waits for the peer to close, at most `limit`.
inline void DrainUntilClosed(Stream& s, std::chrono::milliseconds limit) {
  (void)s.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  char buf[256];
  while (s.Read(buf, sizeof buf)) {
  }
}

}  // namespace nimbrel::transport::testing
