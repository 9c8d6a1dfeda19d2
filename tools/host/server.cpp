/*
 * Runs the Host's network services around the push handler. Start checks the configuration, opens
 * the target, loads the TLS identity and registration token, clears stale temporary files and
 * binds the sockets, then starts one thread each for accepting, discovery, the relay room and
 * registration, as configured. Direct connections get detached threads counted in `connections`;
 * relay pushes are served on the relay thread itself. Streams being served are tracked under `mu`
 * so Stop can close them. Stop then joins the service threads and waits for the detached ones to
 * reach zero.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "transport/socket.h"
#include "transport/tls_server.h"
#include "twserver/http_client.h"

namespace nimbrel::host {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Builds an error from a description and an errno value; callers pass errno right after the
// failing call, before anything else can change it.
Error osError(std::string_view what, int err) {
  return Error::New(std::string(what) + ": " + std::strerror(err));
}

// The secret that binds this Host's sync key at the coordination server,
// kept in the state folder (owner only) so that it survives restarts.
Result<std::string> loadOrCreateToken(const std::string& state_dir) {
  // The token lives in the state folder, which Start has checked lies outside the target, so a
  // push cannot delete or overwrite it.
  std::string path = state_dir + "/host-token";
  // O_NOFOLLOW makes the open fail when the path is a symbolic link, so the token is read only
  // from a regular entry in the state folder.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    UniqueFd f(fd);
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) return osError("read " + path, errno);
    // At most 256 bytes are read and surrounding whitespace trimmed, which removes the newline
    // written on creation.
    std::string token = text::TrimSpace(std::string_view(buf, static_cast<std::size_t>(n)));
    // A generated token has 64 hex characters; a file holding fewer than 16 after trimming is
    // refused rather than sent.
    if (token.size() < 16) return Error::New(path + ": the token is too short");
    return token;
  }
  // Any failure other than a missing file, such as a permission error or a symbolic link, stops
  // here instead of replacing the file.
  if (errno != ENOENT) return osError("open " + path, errno);
  unsigned char rnd[32];
  if (auto s = crypto::RandomBytes(rnd, sizeof(rnd)); !s) return s.error();
  // 32 random bytes in lowercase hex give a 64-character token.
  std::string token = crypto::HexLower(rnd, sizeof(rnd));
  // O_EXCL makes creation fail if the file appeared since the open above; mode 0600 keeps it
  // readable by the owner only.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return osError("create " + path, errno);
  std::string line = token + "\n";
  if (::write(out.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return osError("write " + path, errno);
  }
  return token;
}

// The last path component: "/srv/mirror" gives "mirror", while "/" or a path ending in a slash
// gives an empty string.
std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// For name "desk" and port 18420 the answer is "NIMBRL_OFFER:desk:18420"; the ":" separators are
// why names may not contain ":".
std::string DiscoveryAnswer(std::string_view name, int tcp_port) {
  return "NIMBRL_OFFER:" + std::string(name) + ":" + std::to_string(tcp_port);
}

// State shared by the service threads. Fields set in Start are written before any thread starts
// and only read afterwards; `active`, `next_id` and `connections` change only under `mu`.
struct HostServer::Impl {
  ServerConfig cfg;
  LogFn log;
  std::shared_ptr<TargetDir> target;
  transport::TlsServerIdentity identity;
  std::optional<transport::TcpListener> listener;
  UniqueFd udp;                // discovery socket
  // Stays 0 unless openDiscovery runs, which is what DiscoveryPort reports when discovery is off.
  int discovery_port = 0;
  UniqueFd wake_read, wake_write;  // wakes the discovery thread on Stop
  std::string token;
  Context ctx;                 // cancelled by Stop
  std::atomic<bool> stopping{false};
  // Incremented by any serving thread, hence atomic; read without the lock by PushesFinished.
  std::atomic<int> pushes_finished{0};

  std::vector<std::thread> threads;  // service loops, joined by Stop

  // Connections in progress, so that Stop can close them. Guarded by mu.
  std::mutex mu;
  std::condition_variable idle_cv;
  std::map<std::uint64_t, Stream*> active;
  std::uint64_t next_id = 1;
  // Raised by acceptLoop before a thread is started and lowered by that thread at its end, so
  // Stop's wait also covers threads that have not begun yet.
  std::size_t connections = 0;  // threads serving a connection

  // Registers a stream Stop must be able to close. Because Stop sets `stopping` before it takes
  // `mu` to close everything in `active`, either that loop sees this entry or this check sees
  // `stopping`; no stream escapes both.
  std::uint64_t track(Stream* s) {
    std::lock_guard<std::mutex> l(mu);
    std::uint64_t id = next_id++;
    active[id] = s;
    // A stream tracked after Stop has swept `active` is closed right away, so the push it was
    // about to serve fails at once.
    if (stopping) (void)s->Close();
    return id;
  }
  void untrack(std::uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    active.erase(id);
  }

  // TLS handshake, then one push.
  void serve(std::unique_ptr<Stream> conn, const std::string& route) {
    // The address is taken before the stream moves into the TLS layer, so it can still be logged
    // when the handshake fails.
    std::string peer = conn->RemoteAddress();
    (void)conn->SetDeadline(Clock::now() + cfg.handshake_timeout);
    // The handshake runs under the deadline set just above; it is then cleared so the session's
    // own idle deadlines govern the push.
    auto tls = transport::AcceptServerTLS(std::move(conn), identity);
    if (!tls) {
      log("TLS handshake with " + peer + " (" + route + ") failed: " + tls.error().Message());
      return;
    }
    (void)(*tls)->SetDeadline(kNoDeadline);
    // Only the TLS stream is tracked; closing it from Stop makes the session's reads fail and
    // ServePush return.
    std::uint64_t id = track(tls->get());
    PushReport r = ServePush(**tls, *target, cfg.session);
    untrack(id);
    (void)(*tls)->Close();
    std::string who = peer + " (" + route + ", client " + text::Quote(r.client_name) + ")";
    if (r.finished) {
      ++pushes_finished;
      const auto& s = r.summary;
      log(text::Format("push from %s: %lld created, %lld updated, %lld deleted, %lld dirs deleted, "
                       "%lld up to date, %lld bytes%s%s",
                       who.c_str(), (long long)s.FilesCreated, (long long)s.FilesUpdated,
                       (long long)s.FilesDeleted, (long long)s.DirsDeleted, (long long)s.FilesUpToDate,
                       (long long)s.BytesTransfer, s.Success ? "" : "; ",
                       s.ErrorMessage.c_str()));
    } else if (r.error) {
      log("push from " + who + " ended: " + r.error->Message());
    }
  }

  // Runs until Stop closes the listener; an Accept failure is only fatal once `stopping` is set.
  void acceptLoop() {
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) {
        // Stop closes the listener after setting `stopping`, so the Accept failure it causes ends
        // the loop quietly.
        if (stopping) return;
        log("accept: " + conn.error().Message());
        // Pauses after other accept failures so a persistent error does not spin the loop; the
        // pause waits on the context Stop cancels.
        ctx.WaitFor(100ms);
        continue;
      }
      std::unique_lock<std::mutex> l(mu);
      // At the limit the new stream is dropped without a TLS handshake; with max_connections 16
      // the seventeenth concurrent client is closed at once.
      if (connections >= cfg.max_connections) {
        l.unlock();
        log("too many connections; closing one from " + (*conn)->RemoteAddress());
        continue;  // the stream closes here
      }
      ++connections;
      l.unlock();
      // The thread is detached, so Stop cannot join it; it lowers `connections` and notifies
      // idle_cv, which Stop waits on instead.
      std::thread([this, c = std::move(*conn)]() mutable {
        serve(std::move(c), "direct");
        std::lock_guard<std::mutex> g(mu);
        --connections;
        idle_cv.notify_all();
      }).detach();
    }
  }

  // Joins the relay room named by the sync key and waits for the relay's
  // "OK". The reply is read one byte at a time: the client's TLS hello may
  // follow it directly and belongs to the TLS layer.
  Result<std::unique_ptr<Stream>> joinRelay() {
    // Joining the room can wait up to relay_wait for a client to arrive, which is why the
    // connection is tracked for Stop during the wait.
    auto conn = transport::DialTcp(ctx, cfg.relay, 10s);
    if (!conn) return Error::Wrap("relay dial error: ", conn.error());
    // The guard below untracks on every return, including success; serve then tracks the TLS
    // stream on its own.
    std::uint64_t id = track(conn->get());
    struct Untrack {
      Impl* self;
      std::uint64_t id;
      ~Untrack() { self->untrack(id); }
    } untrack_guard{this, id};
    std::string line = "NIMBRL_RELAY_JOIN host " + cfg.session.sync_key + " \n";
    if (auto s = (*conn)->Write(line.data(), line.size()); !s) {
      return Error::Wrap("failed to send relay handshake: ", s.error());
    }
    (void)(*conn)->SetReadDeadline(Clock::now() + cfg.relay_wait);
    std::string reply;
    for (;;) {
      char c;
      auto n = (*conn)->Read(&c, 1);
      if (!n) return Error::Wrap("relay handshake response error: ", n.error());
      // Reading stops at the first newline, so any bytes after it stay in the stream for the TLS
      // handshake.
      if (c == '\n') break;
      reply.push_back(c);
      // Caps the reply at 1024 bytes so a relay that never sends a newline cannot grow the string
      // without bound.
      if (reply.size() > 1024) return Error::New("relay handshake response error: reply too long");
    }
    (void)(*conn)->SetReadDeadline(kNoDeadline);
    std::string trimmed = text::TrimSpace(reply);
    // Anything not starting with "OK" after trimming is a refusal, and its text goes into the
    // error.
    if (!trimmed.starts_with("OK")) return Error::New("relay rejected connection: " + trimmed);
    return std::move(*conn);
  }

  // Serves one relay push at a time on this thread, then joins the room again.
  void relayLoop() {
    auto backoff = 1s;
    while (!stopping) {
      auto started = Clock::now();
      auto conn = joinRelay();
      // A join that failed because Stop closed it ends the loop here instead of being logged as a
      // relay error.
      if (stopping) return;
      if (!conn) {
        // A room left waiting until the relay gave up is normal: join again
        // at once. Quick failures back off.
        if (Clock::now() - started > 5s) {
          // Such a timeout is not logged and resets the backoff, so a quiet room simply rejoins
          // about every relay_wait.
          backoff = 1s;
          continue;
        }
        log("relay " + cfg.relay + ": " + conn.error().Message());
        ctx.WaitFor(backoff);
        // Quick failures wait 1, 2, 4, 8 and 16 seconds, then 30 seconds for every later attempt
        // until a join succeeds or lasts over 5 seconds.
        backoff = std::min<std::chrono::seconds>(backoff * 2, 30s);
        continue;
      }
      backoff = 1s;
      // Runs on the relay thread, so it is not counted in `connections`; Stop's join of this
      // thread waits for the push instead.
      serve(std::move(*conn), "relay " + cfg.relay);
    }
  }

  // Binds an IPv4 UDP socket and creates the pipe Stop writes to in order to wake discoveryLoop
  // from poll.
  Status openDiscovery() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return osError("discovery socket", errno);
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // With discovery port 0 the system picks the port, and getsockname below reads back the one
    // actually bound.
    a.sin_port = htons(static_cast<std::uint16_t>(cfg.discovery_port));
    if (::inet_pton(AF_INET, cfg.discovery_bind.c_str(), &a.sin_addr) != 1) {
      return Error::New("discovery address " + text::Quote(cfg.discovery_bind) + " is not an IPv4 address");
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      return osError(text::Format("bind discovery socket %s:%d", cfg.discovery_bind.c_str(),
                                  cfg.discovery_port),
                     errno);
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // The port actually bound, reported by DiscoveryPort; equal to the configured port unless that
    // was 0.
    discovery_port = ntohs(a.sin_port);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return osError("pipe", errno);
    wake_read = UniqueFd(p[0]);
    wake_write = UniqueFd(p[1]);
    udp = std::move(fd);
    return Ok;
  }

  // Answers only an exact request datagram and ignores all others; it returns when the wake pipe
  // becomes readable, poll fails, or `stopping` is set.
  void discoveryLoop(int tcp_port) {
    static constexpr char kRequest[] = "NIMBRL_DISCOVER";
    const std::string answer = DiscoveryAnswer(cfg.name, tcp_port);
    char buf[2048];
    for (;;) {
      pollfd p[2] = {{udp.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // A readable wake pipe means Stop ran; the pipe's byte is never read, so the pipe stays
      // readable and the check stays true.
      if (r < 0 || (p[1].revents != 0) || stopping) return;
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      // MSG_DONTWAIT keeps a spurious readiness from blocking the loop, where it could not notice
      // the wake pipe.
      ssize_t n = ::recvfrom(udp.get(), buf, sizeof(buf), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      // The datagram must be exactly the request text without its terminating NUL; longer ones,
      // including ones cut at the 2048-byte buffer, fail the length test.
      if (static_cast<std::size_t>(n) != sizeof(kRequest) - 1 ||
          std::memcmp(buf, kRequest, sizeof(kRequest) - 1) != 0) {
        continue;  // anything else is not ours to answer
      }
      ::sendto(udp.get(), answer.data(), answer.size(), MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // One POST to the coordination server. Only the register action carries the addresses, port,
  // relay and target folder name; unregister sends just the key and token.
  Status registerOnce(twserver::HttpClient& http, const std::string& action, int port) {
    json::Value body = json::Value::object();
    body["action"] = action;
    body["sync_key"] = cfg.session.sync_key;
    body["host_token"] = token;
    if (action == "host_register") {
      body["host_lan_ip"] = cfg.advertise_lan;
      body["host_public_ip"] = cfg.advertise_public;
      body["host_port"] = port;
      body["relay_address"] = cfg.relay;
      body["target_folder_name"] = baseName(target->Path());
    }
    twserver::HttpRequest req;
    req.url = cfg.server_url;
    req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "nimbrel-host/1.3.2"}};
    req.body = json::Compact(body);
    twserver::HttpStage stage;
    auto resp = http.Post(req, &stage);
    if (!resp) return Error::Wrap(action + " failed: ", resp.error());
    auto v = json::Parse(resp->body);
    bool ok = false;
    std::string message;
    if (v && v->is_object()) {
      (void)json::FieldReader().Bool("ok", &ok).Str("message", &message).Read(*v);
    }
    // Success needs both HTTP 200 and "ok": true in a JSON object body; when the body gives no
    // message, its first 200 bytes go into the error.
    if (resp->status != 200 || !ok) {
      return Error::New(text::Format("%s refused (HTTP %d): %s", action.c_str(), resp->status,
                                     message.empty() ? resp->body.substr(0, 200).c_str() : message.c_str()));
    }
    return Ok;
  }

  // Registers again every register_interval, which both refreshes the entry and retries after a
  // failure; the HTTP client is created once and reused.
  void registrationLoop(int port) {
    auto http = twserver::NewHttpClient(twserver::HttpClientOptions{});
    bool registered = false, failing = false;
    while (!stopping) {
      auto s = registerOnce(*http, "host_register", port);
      if (!s) {
        // Only the first failure of a run is logged, so a server that is down for an hour does not
        // write a line every interval.
        if (!failing) log("registration at " + cfg.server_url + ": " + s.error().Message());
        failing = true;
      } else {
        // Logs the first success and each recovery after failures, not every refresh.
        if (!registered || failing) log("registered at " + cfg.server_url + " as " + text::Quote(cfg.session.sync_key));
        registered = true;
        failing = false;
      }
      ctx.WaitFor(cfg.register_interval);
    }
    // Sent once after Stop, and only if some registration ever succeeded; its result is dropped
    // because nobody is left to act on it.
    if (registered) (void)registerOnce(*http, "host_unregister", port);
  }
};

// Every check and resource happens before the first thread starts, so a failed Start returns an
// error without leaving threads behind.
Result<std::unique_ptr<HostServer>> HostServer::Start(ServerConfig config, LogFn log) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  impl->log = log ? std::move(log) : [](const std::string&) {};
  const ServerConfig& cfg = impl->cfg;
  // Repeated here because Start can be given a ServerConfig that was not built by the option
  // parser.
  if ((!cfg.relay.empty() || !cfg.server_url.empty()) && cfg.session.sync_key.empty()) {
    return Error::New("a sync key is needed with a relay or a coordination server");
  }

  auto target = TargetDir::Open(cfg.target);
  if (!target) return Error::Wrap("target folder: ", target.error());
  impl->target = std::move(*target);
  {
    // A state folder inside the target would be mirrored away.
    char* real = ::realpath(cfg.state_dir.c_str(), nullptr);
    // realpath returns null when the state folder does not exist yet; the containment check is
    // then skipped.
    if (real != nullptr) {
      std::string state(real);
      std::free(real);
      const std::string& t = impl->target->Path();
      // The added "/" keeps a sibling such as "/srv/mirror-state" from matching target
      // "/srv/mirror"; a target of "/" contains every path.
      if (state == t || state.starts_with(t == "/" ? t : t + "/")) {
        return Error::New("the state folder " + state + " lies inside the target folder " + t);
      }
    }
  }
  // The identity lives in the state folder, so a Host keeps the same certificate across restarts.
  auto id = transport::LoadOrCreateSelfSignedIdentity(cfg.state_dir);
  if (!id) return Error::Wrap("TLS identity: ", id.error());
  impl->identity = std::move(*id);
  // The token is only needed, and only created, when a coordination server is configured.
  if (!cfg.server_url.empty()) {
    auto token = loadOrCreateToken(cfg.state_dir);
    if (!token) return Error::Wrap("registration token: ", token.error());
    impl->token = std::move(*token);
  }
  {
    // The lock object exists only in this block, around the cleanup; sessions take it again for
    // each push.
    auto lock = impl->target->TryLock();
    if (!lock) return Error::Wrap("target folder: ", lock.error());
    auto removed = impl->target->RemoveStaleTemps();
    if (!removed) return Error::Wrap("removing stale temporary files: ", removed.error());
    if (*removed > 0) impl->log(text::Format("removed %d stale temporary file(s)", *removed));
  }
  auto listener = transport::TcpListener::Listen(cfg.listen);
  if (!listener) return listener.error();
  impl->listener.emplace(std::move(*listener));
  if (cfg.discovery) {
    if (auto s = impl->openDiscovery(); !s) return s.error();
  }

  Impl* p = impl.get();
  // The advertised port, when given, goes into both the discovery answer and the registration;
  // ListenPort still reports the real one.
  int tcp_port = cfg.advertise_port != 0 ? cfg.advertise_port : p->listener->Port();
  // The threads keep a raw Impl pointer; it stays valid because the Impl is owned by the
  // HostServer returned below, whose destructor runs Stop and joins them first.
  p->threads.emplace_back([p] { p->acceptLoop(); });
  if (cfg.discovery) p->threads.emplace_back([p, tcp_port] { p->discoveryLoop(tcp_port); });
  if (!cfg.relay.empty()) p->threads.emplace_back([p] { p->relayLoop(); });
  if (!cfg.server_url.empty()) p->threads.emplace_back([p, tcp_port] { p->registrationLoop(tcp_port); });
  return std::unique_ptr<HostServer>(new HostServer(std::move(impl)));
}

HostServer::HostServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop is idempotent, so an explicit earlier Stop makes this call return at once.
HostServer::~HostServer() { Stop(); }

std::string HostServer::ListenAddress() const { return impl_->listener->Addr(); }
std::uint16_t HostServer::ListenPort() const { return impl_->listener->Port(); }
int HostServer::DiscoveryPort() const { return impl_->discovery_port; }
int HostServer::PushesFinished() const { return impl_->pushes_finished.load(); }

// Each wakeup below targets one kind of blocked thread; all of them are sent before the joins,
// otherwise a join could wait forever on a thread nobody woke.
void HostServer::Stop() {
  Impl& m = *impl_;
  // exchange lets only the first caller proceed, so Stop may run from both the owner and the
  // destructor.
  if (m.stopping.exchange(true)) return;
  // Cancelling the context wakes the backoff and registration waits and the relay dial.
  m.ctx.Cancel();
  // Closing the listener makes a blocked Accept fail, and acceptLoop then sees `stopping` and
  // returns.
  m.listener->Close();
  // The pipe exists only when discovery was opened.
  if (m.wake_write) {
    char one = 1;
    [[maybe_unused]] auto w = ::write(m.wake_write.get(), &one, 1);
  }
  {
    // Streams still being served are closed under `mu`; track closes any stream registered after
    // this sweep.
    std::lock_guard<std::mutex> l(m.mu);
    for (auto& [id, s] : m.active) (void)s->Close();
  }
  // Joins the accept, discovery, relay and registration threads; a relay push in progress ends
  // through its closed stream.
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  std::unique_lock<std::mutex> l(m.mu);
  // Waits for the detached direct-connection threads, which keep using Impl until they lower
  // `connections` to 0.
  m.idle_cv.wait(l, [&] { return m.connections == 0; });
}

}  // namespace nimbrel::host
