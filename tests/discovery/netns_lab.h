// A throwaway pair of network namespaces joined by veth links, so that
// discovery can broadcast without touching the machine's real networks.
//
//   client namespace                     host namespace
//   c1 10.231.1.1/24, 10.231.5.1/24 <-> h1 10.231.1.2/24
//   c2 10.232.0.1/16                <-> h2 10.232.0.2/16
//   c3 10.233.0.1/24 (left down)    <-> h3
//
// Code runs inside a namespace on a thread of its own that has joined it;
// sockets keep the namespace they were created in.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::testing {

class NetnsLab {
 public:
  NetnsLab()
      : client_("nbd" + std::to_string(::getpid()) + "c"), host_("nbd" + std::to_string(::getpid()) + "h") {
    Remove();
    ok_ = Run("ip netns add " + client_) && Run("ip netns add " + host_) &&
          Link("c1", "h1") && Link("c2", "h2") && Link("c3", "h3") &&
          Run("ip -n " + client_ + " addr add 10.231.1.1/24 dev c1") &&
          Run("ip -n " + client_ + " addr add 10.231.5.1/24 dev c1") &&
          Run("ip -n " + client_ + " addr add 10.232.0.1/16 dev c2") &&
          Run("ip -n " + client_ + " addr add 10.233.0.1/24 dev c3") &&
          Run("ip -n " + host_ + " addr add 10.231.1.2/24 dev h1") &&
          Run("ip -n " + host_ + " addr add 10.232.0.2/16 dev h2") &&
          Run("ip -n " + client_ + " link set c1 up") && Run("ip -n " + client_ + " link set c2 up") &&
          Run("ip -n " + host_ + " link set h1 up") && Run("ip -n " + host_ + " link set h2 up") &&
          Run("ip -n " + host_ + " link set lo up");
  }
  ~NetnsLab() { Remove(); }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& Client() const { return client_; }
  const std::string& Host() const { return host_; }

  // Runs `f` on a new thread inside namespace `ns` and returns its future.
  template <class F>
  static auto In(const std::string& ns, F f) {
    return std::async(std::launch::async, [ns, f]() mutable {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      return f();
    });
  }

 private:
  static bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  bool Link(const std::string& c, const std::string& h) {
    return Run("ip link add " + c + " netns " + client_ + " type veth peer name " + h + " netns " + host_);
  }
  void Remove() {
    Run("ip netns del " + client_);
    Run("ip netns del " + host_);
  }

  std::string client_;
  std::string host_;
  bool ok_ = false;
};

// A Host's discovery service: answers every request on `port` with the
// scripted datagrams, sent to the request's source. Runs inside a namespace
// until stopped (at most 30 s).
class DiscoveryResponder {
 public:
  DiscoveryResponder(const std::string& ns, int port, std::vector<std::string> answers) {
    std::promise<void> bound;
    auto ready = bound.get_future();
    done_ = NetnsLab::In(ns, [this, port, answers, &bound]() {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(static_cast<std::uint16_t>(port));
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
      bound.set_value();
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!stop_.load() && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        {
          std::lock_guard lock(mu_);
          requests_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        for (const std::string& a : answers) {
          ::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      ::close(fd);
      return 0;
    });
    ready.wait();
  }
  ~DiscoveryResponder() {
    stop_ = true;
    done_.wait();
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::future<int> done_;
};

}  // namespace nimbrel::testing
