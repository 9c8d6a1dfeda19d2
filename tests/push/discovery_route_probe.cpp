// Pushes a folder through the connection cascade when the look-up reply
// knows only a relay that does not answer: the Host must be found by LAN
// discovery. Prints the route's label and the outcome.
//
//   discovery_route_probe SOURCE SYNC_KEY PASSWORD RELAY_ADDRESS
#include <cstdio>
#include <memory>

#include "config/config.h"
#include "push/push_task.h"

using namespace nimbrel;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOURCE SYNC_KEY PASSWORD RELAY_ADDRESS\n", argv[0]);
    return 2;
  }
  auto cfg = std::make_shared<config::ClientConfig>();
  cfg->ServerURL = "https://localhost:1/syncconn/";  // never asked: the look-up is given
  cfg->TimeoutSeconds = 2;
  auto pairing = std::make_shared<config::ClientPairing>();
  pairing->Name = "probe";
  pairing->SyncKey = argv[2];
  pairing->SourceFolder = argv[1];
  cfg->Pairings.push_back(pairing);

  push::PushDeps deps = push::DefaultPushDeps();
  const std::string relay = argv[4];
  deps.lookupHost = [relay](std::string_view, std::string_view key)
      -> Result<twserver::HostLookupResponse> {
    twserver::HostLookupResponse r;
    r.OK = true;
    r.IsOnline = true;
    r.SyncKey = std::string(key);
    r.RelayAddress = relay;
    r.HostPort = 1;
    return r;
  };
  status::SyncStatusController controller;
  push::PushOutputs out;
  push::PushInputs in{cfg, pairing, argv[3], ""};
  Status s = push::runPushTask(controller, in, &out, deps);
  std::printf("LABEL %s\n", out.connectionLabel.c_str());
  if (!s) {
    std::printf("ERROR %s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("OK created=%lld\n", static_cast<long long>(out.summary.FilesCreated));
  return 0;
}
