// The small UDP socket discovery needs, over POSIX sockets or Winsock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/stream.h"

namespace nimbrel::discovery {

// An IPv4 UDP socket bound to 0.0.0.0 on a port of the system's choice, with
// broadcasting allowed. Move-only; the socket closes with the object.
class UdpSocket {
 public:
  static Result<UdpSocket> Open();

  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // One deadline for sending and receiving (kNoDeadline: none).
  void SetDeadline(Deadline d);

  // Sends one datagram to "a.b.c.d:port".
  Status SendTo(const std::string& destination, const void* data, std::size_t n);

  struct Datagram {
    std::size_t size = 0;
    std::string sender_ip;  // empty when the source address is unreadable
  };
  Result<Datagram> ReceiveFrom(void* buf, std::size_t n);

  std::uint16_t LocalPort() const;

  struct Impl;

 private:
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::discovery
