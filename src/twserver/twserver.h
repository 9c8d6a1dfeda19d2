// The coordination server client.
//
// The coordination server knows every Host by its sync key: where it can be
// reached, whether it is online, and it carries the WebRTC offer and answer
// between a client and its Host. Every action is one HTTPS POST of a small
// JSON object, selected by its "action" member, to the configured server URL
// exactly as given.
//
// All functions block until the exchange ends (at most 10 seconds), share one
// HTTP client for the whole process and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/builtin_settings.h"
#include "base/result.h"

namespace nimbrel::twserver {

// Used when no server URL is given (built-in setting).
using nimbrel::kDefaultServerURL;

// Reply to "lookup_host".
struct HostLookupResponse {
  bool OK = false;                 // "ok"
  std::string SyncKey;             // "sync_key"
  std::string HostPublicIP;        // "host_public_ip"
  std::string HostLanIP;           // "host_lan_ip"
  std::int64_t HostPort = 0;       // "host_port"
  std::string RelayAddress;        // "relay_address"
  std::string TargetFolderName;    // "target_folder_name"
  bool IsOnline = false;           // "is_online"
  std::int64_t SecondsSinceSeen = 0;  // "seconds_since_seen"
  std::string Error;               // "error"
  std::string Message;             // "message"
};

// One Host's entry in the reply to "batch_status".
struct HostStatusInfo {
  bool IsOnline = false;              // "is_online"
  std::int64_t SecondsSinceSeen = 0;  // "seconds_since_seen"
  std::string Status;                 // "status"
};

// Where and how to reach one Host. Fails with the server's message (or error
// word) when the reply's "ok" is false.
Result<HostLookupResponse> LookupHost(std::string_view serverURL, std::string_view syncKey);

// Online state of several Hosts. Keys the server does not know are missing
// from the map. An empty list returns an empty map without a request.
Result<std::map<std::string, HostStatusInfo>> CheckBatchStatus(
    std::string_view serverURL, const std::vector<std::string>& syncKeys);

// Leaves the client's WebRTC offer (a JSON text) for the Host.
Status SignalPostOffer(std::string_view serverURL, std::string_view syncKey,
                       std::string_view requestID, std::string_view offer);

// The Host's answer to one offer, if it has answered yet.
struct PolledAnswer {
  bool HasAnswer = false;
  std::string Answer;  // a JSON text; may be empty even when HasAnswer is true
};
Result<PolledAnswer> SignalPollAnswer(std::string_view serverURL, std::string_view syncKey,
                                      std::string_view requestID);

}  // namespace nimbrel::twserver
