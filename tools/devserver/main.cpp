// nimbrel-devserver: a development coordination server (HTTPS, JSON) and
// legacy relay (TCP) for the demo and the tests. See docs/devserver.md.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/json.h"
#include "coordination.h"
#include "relay.h"

namespace {

using namespace nimbrel;
using namespace nimbrel::devserver;

// Printed by --help on standard output and after every usage error on standard error.
const char kUsage[] = R"(usage: nimbrel-devserver --cert FILE --key FILE [options]

A development coordination server (HTTPS, JSON POST) and legacy TCP relay.
All state is kept in memory and lost when the program ends.

  --listen HOST:PORT       HTTPS address (default 127.0.0.1:8443; port 0 picks one)
  --path PATH              URL path of the API (default /syncconn/)
  --cert FILE, --key FILE  server certificate chain and key, PEM (required);
                           scripts/make-test-ca.sh makes a test pair
  --relay HOST:PORT|off    relay address (default 127.0.0.1:8444; port 0 picks one)
  --online-window SECONDS  a Host counts as online this long after its last
                           refresh (default 60)
  --forget-after SECONDS   a Host silent this long is dropped, token included
                           (default 86400)
  --offer-ttl SECONDS      offers and answers expire after this (default 120)
  --relay-wait SECONDS     a lone side of a relay room waits this long (default 120)
  --relay-line-timeout SECONDS
                           time to send the relay join line (default 10)
  --verbose                one line per request on standard error
  -h, --help               this text

Once both listeners are bound it prints one line on standard output:
  LISTEN https=HOST:PORT relay=HOST:PORT      (relay=off when disabled)

Client actions: lookup_host, batch_status, signal_post_offer,
signal_poll_answer. Host actions (each with "sync_key" and "host_token", a
secret of 16 to 256 bytes chosen by the Host; the first registration of a
sync key binds it, later ones must present the same token):
  host_register     host_lan_ip, host_public_ip (default: the request's
                    source address), host_port, relay_address,
                    target_folder_name; refreshes the Host's last-seen time
  host_poll_offers  -> "offers": [{"request_id", "offer"}], each handed out once
  host_post_answer  request_id, answer
  host_unregister

Relay join line: NIMBRL_RELAY_JOIN <client|host> <room> [<extra>]\n
Reply "OK\n" to both sides once a client and a host share a room, then the
bytes are piped; "ERR <reason>\n" and close otherwise.
)";

// strtoll must consume the whole string, and the value must lie between 0 and ten years
// (315,360,000 s). "90s" and "-1" are rejected. strtoll also accepts leading whitespace and a plus
// sign, and an overflowing number clamps to LLONG_MAX, which then fails the upper bound.
bool parseSeconds(const std::string& text, std::int64_t* out) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 10LL * 365 * 86400) return false;
  *out = v;
  return true;
}

// Exit status 2 marks a command-line error, as opposed to 1 for a failure at run time.
int usageError(const std::string& message) {
  std::cerr << "nimbrel-devserver: " << message << "\n\n" << kUsage;
  return 2;
}

}  // namespace

// The order is: parse flags, check the required ones, bind the relay, load the certificate and
// bind HTTPS, print the LISTEN line, then serve. The relay runs on its own thread, and HTTPS runs
// on this one.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8443", path = "/syncconn/", cert, key, relayAddr = "127.0.0.1:8444";
  bool verbose = false;
  CoordinationLimits limits;
  RelayOptions relayOptions;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--verbose") {
      verbose = true;
      continue;
    }
    // Every option other than help and --verbose takes the next argument as its value, even when
    // that argument looks like an option. For example, "--cert --verbose" sets cert to
    // "--verbose".
    if (i + 1 >= argc) return usageError("missing value for " + arg);
    std::string value = argv[++i];
    std::int64_t secs = 0;
    bool isSeconds = arg == "--online-window" || arg == "--forget-after" ||
                     arg == "--offer-ttl" || arg == "--relay-wait" || arg == "--relay-line-timeout";
    // Duration options are checked before any assignment; 0 is accepted for each of them.
    if (isSeconds && !parseSeconds(value, &secs)) return usageError("invalid number of seconds for " + arg);
    if (arg == "--listen") listen = value;
    else if (arg == "--path") path = value;
    else if (arg == "--cert") cert = value;
    else if (arg == "--key") key = value;
    else if (arg == "--relay") relayAddr = value;
    else if (arg == "--online-window") limits.onlineWindow = std::chrono::seconds(secs);
    else if (arg == "--forget-after") limits.forgetAfter = std::chrono::seconds(secs);
    else if (arg == "--offer-ttl") limits.offerTTL = std::chrono::seconds(secs);
    else if (arg == "--relay-wait") relayOptions.waitTimeout = std::chrono::seconds(secs);
    else if (arg == "--relay-line-timeout") relayOptions.lineTimeout = std::chrono::seconds(secs);
    else return usageError("unknown option " + arg);
  }
  if (cert.empty() || key.empty()) return usageError("--cert and --key are required");
  if (path.empty() || path.front() != '/') return usageError("--path must begin with /");
  // With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // The HTTPS address is split before the relay binds, so a malformed --listen fails before any
  // socket opens.
  auto hp = SplitHostPort(listen);
  if (!hp) return usageError(hp.error().Message());

  std::unique_ptr<Relay> relay;
  // The literal "off" disables the relay, and the LISTEN line then reports relay=off.
  if (relayAddr != "off") {
    relayOptions.listen = relayAddr;
    auto r = Relay::Listen(relayOptions);
    if (!r) {
      std::cerr << "nimbrel-devserver: " << r.error().Message() << "\n";
      return 1;
    }
    relay = std::move(*r);
  }

  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) {
    std::cerr << "nimbrel-devserver: cannot load the certificate " << cert << " or the key " << key << "\n";
    return 1;
  }
  // Request bodies are limited to 1 MiB.
  server.set_payload_max_length(1 << 20);
  Coordinator coordinator(limits);
  // Every POST path is routed here; any path other than --path, matched exactly, gets a 404 with
  // the same JSON shape as Coordinator errors.
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    if (req.path != path) {
      reply.status = 404;
      reply.body = {{"ok", false}, {"error", "not_found"}};
    } else {
      // This handler may run on several server threads at once; the Coordinator's mutex serialises
      // access to its state.
      reply = coordinator.Handle(req.body, req.remote_addr);
    }
    res.status = reply.status;
    res.set_content(json::Compact(reply.body), "application/json");
    if (verbose) {
      std::cerr << req.remote_addr << " " << req.path << " -> " << reply.status << "\n";
    }
  });

  // For port 0, bind_to_any_port returns the chosen port or a negative value on failure. An
  // explicit port maps a failed bind to -1, so one check covers both cases.
  int port = hp->second;
  if (port == 0) {
    port = server.bind_to_any_port(hp->first.c_str());
  } else if (!server.bind_to_port(hp->first.c_str(), port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "nimbrel-devserver: cannot listen on " << listen << "\n";
    return 1;
  }
  // SplitHostPort strips the brackets from an IPv6 literal, so they are added back for the printed
  // address.
  std::string host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  // Printed only after both listeners are bound. std::endl flushes, so a parent process reading
  // standard output sees the line at once.
  std::cout << "LISTEN https=" << host << ":" << port
            << " relay=" << (relay ? relay->Address() : std::string("off")) << std::endl;

  // The detached thread captures relay by reference; relay lives until main returns, and
  // listen_after_bind blocks until then.
  if (relay) std::thread([&relay] { relay->Run(); }).detach();
  server.listen_after_bind();
  return 0;
}
