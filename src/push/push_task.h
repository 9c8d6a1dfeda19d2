// The body of one push: from the Host look-up to the Host's summary, with
// every step reported through the status controller and a cancel honoured at
// every stage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "config/config.h"
#include "protocol/protocol.h"
#include "push/cascade.h"
#include "status/sync_status.h"

namespace nimbrel::push {

struct PushInputs {
  // Used: ServerURL and TimeoutSeconds; saved after a refused password.
  std::shared_ptr<config::ClientConfig> config;
  // Used: Name, SyncKey, SourceFolder; the saved password is cleared when
  // the Host refuses it.
  std::shared_ptr<config::ClientPairing> pairing;
  std::string password;
  std::string configPath;
};

// Written by the task, read after it has returned.
struct PushOutputs {
  std::string connectionLabel;
  std::string hostTarget;
  protocol::SummaryMessage summary;
  std::int64_t durationNs = 0;
};

// The outside parties, replaceable for tests that need a particular look-up
// reply or route; by default the coordination server and the real routes.
struct PushDeps {
  std::function<Result<twserver::HostLookupResponse>(std::string_view serverURL,
                                                     std::string_view syncKey)>
      lookupHost;
  Routes routes;
};
PushDeps DefaultPushDeps();

// Runs the push. Returns Ok, status::ErrSyncCancelled when the user
// cancelled, or a failure whose text the push command shows as it is.
Status runPushTask(status::SyncStatusController& controller, const PushInputs& in,
                   PushOutputs* out, const PushDeps& deps = DefaultPushDeps());

// "n seconds ago", "n minute(s) ago" or "more than a minute ago".
std::string LastSeenText(std::int64_t secondsSinceSeen);

// The computer's DNS host name as the hello carries it; "Client-PC" when it
// is empty or cannot be read.
std::string ClientName();

}  // namespace nimbrel::push
