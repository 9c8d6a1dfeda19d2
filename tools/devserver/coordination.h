// The development coordination server's state and actions: Hosts register
// under their sync keys, clients look them up, and WebRTC offers and answers
// wait here between the two. Everything lives in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace nimbrel::devserver {

struct CoordinationLimits {
  std::chrono::seconds onlineWindow{60};    // a Host is online this long after its last refresh
  std::chrono::seconds forgetAfter{86400};  // a silent Host (and its token) is dropped after this
  std::chrono::seconds offerTTL{120};       // offers and their answers expire after this
  std::size_t maxHosts = 10000;
  std::size_t maxOffersPerHost = 32;
  std::size_t maxBatchKeys = 1000;
  std::size_t maxFieldBytes = 256;           // sync keys, addresses, names, request ids, tokens
  std::size_t maxSdpBytes = 64 * 1024;       // one offer or answer
};

struct Reply {
  int status = 200;
  json::Value body;
};

class Coordinator {
 public:
  explicit Coordinator(CoordinationLimits limits) : limits_(limits) {}

  // Handles one request body; `remoteAddress` is the peer's IP address (the
  // public address of a Host that does not name one itself).
  Reply Handle(std::string_view body, const std::string& remoteAddress);

 private:
  using Clock = std::chrono::steady_clock;
  struct Offer {
    std::string offer;
    std::string answer;
    bool hasAnswer = false;
    bool delivered = false;  // handed to the Host by host_poll_offers
    Clock::time_point created;
  };
  struct Host {
    std::string syncKey;  // as the Host registered it
    std::string tokenHash;
    std::string lanIP, publicIP, relayAddress, targetFolderName;
    std::int64_t port = 0;
    Clock::time_point lastSeen;
    std::map<std::string, Offer> offers;  // by request id
  };

  Reply lookupHost(const json::Value& req);
  Reply batchStatus(const json::Value& req);
  Reply postOffer(const json::Value& req);
  Reply pollAnswer(const json::Value& req);
  Reply hostRegister(const json::Value& req, const std::string& remoteAddress);
  Reply hostPollOffers(const json::Value& req);
  Reply hostPostAnswer(const json::Value& req);
  Reply hostUnregister(const json::Value& req);

  // The registered Host for `syncKey` once `token` proves ownership; else
  // the reply to send. mu_ must be held.
  std::pair<Host*, Reply> authorize(const std::string& syncKey, const std::string& token);
  void pruneLocked(Clock::time_point now);
  Host* findLocked(const std::string& syncKey);

  const CoordinationLimits limits_;
  std::mutex mu_;
  std::map<std::string, Host> hosts_;  // guarded by mu_; by normalised sync key
};

// Sync keys name the same Host when equal after trimming and upper-casing.
std::string NormalizeSyncKey(std::string_view key);

}  // namespace nimbrel::devserver
