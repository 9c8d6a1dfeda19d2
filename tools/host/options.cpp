/*
 * Turns the Host's command-line arguments into a HostOptions whose ServerConfig is ready to start
 * the server, and fetches the password separately from a file or the environment. ParseHostOptions
 * walks the arguments once, storing each option's value and rejecting unknown or malformed ones on
 * the spot. It then checks the options that depend on each other and fills in the state folder and
 * the name when they were not given. LoadPassword runs afterwards on the parsed options, because
 * only they say whether a password file was named.
 */
#include "options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace nimbrel::host {

// The defaults quoted here for the listen address, discovery port and bind, connections, relay
// wait and register interval match the ServerConfig initializers, so a change to either side needs
// the other changed too.
const char kUsage[] = R"(usage: nimbrel-host --target DIR [options]

Keeps DIR an exact mirror of the folder that Nimbrel clients push to it:
the TLS server end of the sync protocol, with LAN discovery, a legacy relay
room and registration at a coordination server as optional extras.

The password is never taken from the command line. Give it in a file
(--password-file) or in the environment variable NIMBREL_HOST_PASSWORD.

  --target DIR             the folder kept as a mirror (required)
  --listen HOST:PORT       TCP address for direct connections
                           (default 0.0.0.0:18420; port 0 picks a free one)
  --password-file FILE     file holding the password (one trailing line
                           break is ignored)
  --state-dir DIR          TLS certificate and key, registration token
                           (default $XDG_STATE_HOME/nimbrel-host or
                           ~/.local/state/nimbrel-host); must not lie inside
                           the target
  --sync-key KEY           this Host's sync key; hellos for another key are
                           refused (needed with --relay and --server)
  --name NAME              name in discovery answers and authentication
                           replies (default: the computer's host name)
  --idle-timeout SECONDS   a client silent this long is dropped (default 600)
  --max-connections N      connections served at once (default 16)
  --max-entries N          files plus folders in one manifest (default 1000000)

LAN discovery:
  --discovery              answer "NIMBRL_DISCOVER" datagrams
  --discovery-port PORT    UDP port (default 18421)
  --discovery-bind IP      UDP address (default 0.0.0.0)

Legacy relay:
  --relay HOST:PORT        wait in the relay room named by the sync key and
                           serve the push that arrives there; join again after
                           each
  --relay-wait SECONDS     how long one join waits for the relay's reply
                           (default 300)

Coordination server (trusts SSL_CERT_FILE / SSL_CERT_DIR like the client):
  --server URL             register there and refresh periodically
  --advertise-lan IP       LAN address to publish
  --advertise-public IP    public address to publish (default: the address
                           the server sees)
  --advertise-port PORT    TCP port to publish (default: the listening port)
  --register-interval SECONDS
                           time between refreshes (default 20)

Testing aid (deliberate misbehaviour for client tests; never in production):
  --fault STAGE:ACTION     STAGE hello|manifest|file|finish, ACTION
                           error (answer MsgError), close (hang up) or stall
                           (stop answering); "file" is the first file
  --fault refuse-password  refuse every password
  --fault ack-fail:PATH    receive PATH but acknowledge it with success false
  --fault summary-fail     report success false in the summary
                           (--fault may be repeated)

  -h, --help               this text

Once listening it prints one line on standard output:
  LISTEN HOST:PORT
followed, with --discovery, by:
  DISCOVERY IP:PORT
)";

namespace {

// Accepts only a whole decimal number within [min, max], both ends included; on failure `out` is
// left untouched, so the caller's previous value survives.
bool parseInt(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // strtoll skips leading whitespace and takes a sign, so " 12" and "+12" pass, while "12x" stops
  // early and is caught by the end check below.
  long long v = std::strtoll(text.c_str(), &end, 10);
  // errno catches values beyond the range of long long; for example "99999999999999999999" sets
  // ERANGE and is refused before the min/max test.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Refuses control characters, the space and DEL, but lets bytes of 0x80 and above through, so
// UTF-8 text passes; an empty string is refused too.
bool printableNoSpace(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return !s.empty();
}

std::string defaultHostName() {
  // The buffer starts zeroed and gethostname may use only size-1 bytes, so the last byte stays a
  // terminator even if the name is truncated.
  char buf[256] = {0};
  // Falls back to a fixed name when the system call fails or yields nothing, so the caller never
  // receives an empty name.
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "nimbrel-host";
  return buf;
}

}  // namespace

// Options may repeat; the last value wins, except for --fault, whose specs accumulate. Validation
// of single values happens inside the loop, while rules that span options run after it.
Result<HostOptions> ParseHostOptions(const std::vector<std::string>& args,
                                     const std::function<const char*(const char*)>& getenv) {
  HostOptions o;
  ServerConfig& c = o.server;
  bool name_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help returns at once, so later arguments are not checked at all; only errors in arguments
    // before it can still stop the parse.
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      return o;
    }
    // The only option without a value, so it is handled before the code that consumes the next
    // argument.
    if (arg == "--discovery") {
      c.discovery = true;
      continue;
    }
    // Both "--password VALUE" and "--password=VALUE" are caught here, before the generic "--"
    // handling would report them as missing or unknown.
    if (arg == "--password" || arg.starts_with("--password=")) {
      return Error::New("--password is not accepted: a password on the command line is visible to "
                        "every user of this computer; use --password-file or " +
                        std::string(kPasswordEnv));
    }
    if (!arg.starts_with("--")) return Error::New("unexpected argument " + text::Quote(arg));
    // Every remaining option takes the next argument as its value whatever it looks like, so
    // "--target --listen" sets the target to "--listen".
    if (i + 1 >= args.size()) return Error::New("missing value for " + arg);
    const std::string& v = args[++i];
    long long n = 0;
    // Writes the parsed number into `n` and returns an error naming the option and its range; each
    // branch below stores `n` only when the status is Ok.
    auto number = [&](long long min, long long max) -> Status {
      if (!parseInt(v, min, max, &n)) {
        return Error::New(text::Format("invalid value %s for %s (expected %lld to %lld)",
                                       text::Quote(v).c_str(), arg.c_str(), min, max));
      }
      return Ok;
    };
    Status s = Ok;
    if (arg == "--target") c.target = v;
    else if (arg == "--listen") c.listen = v;
    else if (arg == "--password-file") o.password_file = v;
    else if (arg == "--state-dir") c.state_dir = v;
    else if (arg == "--sync-key") {
      // The key is only checked for shape here; matching against a client's key is trimmed and
      // case-insensitive in the session.
      if (!printableNoSpace(v)) return Error::New("the sync key must be printable text without spaces");
      c.session.sync_key = v;
    } else if (arg == "--name") {
      // The name travels in a datagram whose fields are separated by ":".
      if (!printableNoSpace(v) || v.find(':') != std::string::npos || v.size() > 64) {
        return Error::New("the name must be 1 to 64 printable characters without spaces or \":\"");
      }
      c.name = v;
      name_given = true;
    } else if (arg == "--idle-timeout") {
      if (s = number(1, 86400); s) c.session.idle_timeout = std::chrono::seconds(n);
    } else if (arg == "--max-connections") {
      if (s = number(1, 4096); s) c.max_connections = static_cast<std::size_t>(n);
    } else if (arg == "--max-entries") {
      // The manifest size check in the session multiplies this by 6, so the upper bound keeps that
      // product well inside size_t.
      if (s = number(1, 100'000'000); s) c.session.limits.max_entries = static_cast<std::size_t>(n);
    } else if (arg == "--discovery-port") {
      // Port 0 is allowed here so the system picks a free UDP port, unlike --advertise-port below,
      // which must name a real port.
      if (s = number(0, 65535); s) c.discovery_port = static_cast<int>(n);
    } else if (arg == "--discovery-bind") c.discovery_bind = v;
    else if (arg == "--relay") c.relay = v;
    else if (arg == "--relay-wait") {
      if (s = number(1, 86400); s) c.relay_wait = std::chrono::seconds(n);
    } else if (arg == "--server") c.server_url = v;
    else if (arg == "--advertise-lan") c.advertise_lan = v;
    else if (arg == "--advertise-public") c.advertise_public = v;
    else if (arg == "--advertise-port") {
      if (s = number(1, 65535); s) c.advertise_port = static_cast<int>(n);
    } else if (arg == "--register-interval") {
      if (s = number(1, 3600); s) c.register_interval = std::chrono::seconds(n);
    } else if (arg == "--fault") {
      // ParseFault adds to the same Faults set each time, which is why --fault may be given more
      // than once.
      s = ParseFault(v, &c.session.faults);
    } else {
      return Error::New("unknown option " + arg);
    }
    // Reached by every valued option; branches that only store a string leave `s` Ok.
    if (!s) return s.error();
  }
  if (c.target.empty()) return Error::New("--target is required");
  // Both the relay room and the coordination server identify this Host by its sync key, so either
  // one without a key is refused.
  if ((!c.relay.empty() || !c.server_url.empty()) && c.session.sync_key.empty()) {
    return Error::New("--sync-key is required with --relay and --server");
  }
  if (c.state_dir.empty()) {
    const char* xdg = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    // XDG_STATE_HOME is used only when it is an absolute path; a relative or empty value falls
    // through to HOME, as the XDG rules require.
    if (xdg != nullptr && xdg[0] == '/') c.state_dir = std::string(xdg) + "/nimbrel-host";
    else if (home != nullptr && home[0] != '\0') c.state_dir = std::string(home) + "/.local/state/nimbrel-host";
    else return Error::New("no state folder: give --state-dir (HOME is not set)");
  }
  if (!name_given) {
    std::string h = defaultHostName();
    for (char& ch : h) {
      // Makes a system host name fit the --name rules, for example "my box:1" becomes "my-box-1";
      // bytes of 0x80 and above are kept.
      if (static_cast<unsigned char>(ch) <= 0x20 || ch == ':' || ch == 0x7f) ch = '-';
    }
    // Cuts to 64 bytes, the same limit --name enforces, which can split a multi-byte character at
    // the end.
    c.name = h.substr(0, 64);
  }
  // The session sends this in its authentication reply, so the discovery answer and the reply
  // carry the same name.
  c.session.host_name = c.name;
  return o;
}

// The file takes precedence: when --password-file is given, the environment variable is never
// read, even if the file turns out to be empty.
Result<std::string> LoadPassword(const HostOptions& options,
                                 const std::function<const char*(const char*)>& getenv) {
  std::string password;
  if (!options.password_file.empty()) {
    std::ifstream in(options.password_file, std::ios::binary);
    if (!in) {
      return Error::New("cannot read the password file " + options.password_file + ": " +
                        std::strerror(errno));
    }
    std::ostringstream ss;
    // Reads the whole file in binary mode, so every byte but the trimmed line break becomes part
    // of the password.
    ss << in.rdbuf();
    password = ss.str();
    // The "\n" is removed before the "\r", so "secret\r\n" and "secret\n" both give "secret",
    // while "secret\n\n" keeps one "\n".
    if (password.ends_with("\n")) password.pop_back();
    if (password.ends_with("\r")) password.pop_back();
  } else if (const char* env = getenv(kPasswordEnv); env != nullptr) {
    password = env;
  } else {
    return Error::New(std::string("no password: give --password-file or set ") + kPasswordEnv);
  }
  // Reached from both sources, so a file holding only a line break is refused as well.
  if (password.empty()) return Error::New("the password is empty");
  return password;
}

}  // namespace nimbrel::host
