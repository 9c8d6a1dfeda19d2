// A minimal client push, built from the protocol and folder engine modules:
// what the tests and the benchmark use to drive nimbrel-host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stream.h"
#include "protocol/protocol.h"

namespace nimbrel::host {

struct PushOutcome {
  protocol::AuthResponseMessage auth;
  protocol::SyncPlanResponse plan;
  std::vector<protocol::FileAckMessage> acks;
  protocol::SummaryMessage summary;
};

struct PushParams {
  std::string source;  // local folder
  std::string password;
  std::string client_name = "Test-PC";
  std::string sync_key = "TESTKEY";
};

// Runs one whole push over `stream`: hello, manifest, every planned file,
// finish. A refused password is returned as an outcome whose auth.Success
// is false; protocol failures ("remote error: ...") as errors.
Result<PushOutcome> RunPush(Stream& stream, const PushParams& params);

// A TCP connection to `address` wrapped in TLS.
Result<std::unique_ptr<Stream>> DialHostTLS(const std::string& address);

}  // namespace nimbrel::host
