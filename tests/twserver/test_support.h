// Real servers for the coordination client's native tests: a throwaway CA,
// the nimbrel-devserver program, the scripted reply server in-process, and
// plain TCP helpers for the relay.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "reply_routes.h"

namespace nimbrel::twserver::testing {

// A fresh CA and a localhost server certificate in a temporary directory,
// removed on destruction.
class TestCerts {
 public:
  TestCerts();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;
  std::string dir, ca, cert, key;
};

// nimbrel-devserver on free loopback ports; stopped (by its PID) on
// destruction.
class DevServer {
 public:
  DevServer(const TestCerts& certs, const std::vector<std::string>& extraArgs = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  std::string URL() const { return "https://localhost:" + std::to_string(httpsPort) + "/syncconn/"; }
  int httpsPort = 0;
  std::string relayAddress;  // "127.0.0.1:PORT"

 private:
  pid_t pid_ = -1;
};

// The scripted replies over HTTPS on 127.0.0.x, served by a thread.
class ReplyServer {
 public:
  ReplyServer(const TestCerts& certs, const std::string& host = "127.0.0.1");
  ~ReplyServer();
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;
  // "https://localhost:PORT" + path.
  std::string URL(const std::string& path) const;
  int port = 0;

 private:
  httplib::SSLServer server_;
  ReplyRoutes routes_;
  std::thread thread_;
};

// One TCP connection on loopback with deadline-bound reads.
class TcpConn {
 public:
  explicit TcpConn(const std::string& hostPort);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Up to and including the first line feed; what arrived so far on time-out
  // or end of stream.
  std::string ReadLine(std::chrono::milliseconds timeout);
  // Exactly n bytes, or fewer on time-out or end of stream.
  std::string ReadN(std::size_t n, std::chrono::milliseconds timeout);
  // True when the peer closes (end of stream) within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void ShutdownWrite();

 private:
  int fd_ = -1;
};

}  // namespace nimbrel::twserver::testing
