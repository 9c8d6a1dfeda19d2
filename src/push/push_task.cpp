#include "push/push_task.h"

#include <chrono>
#include <map>
#include <mutex>

#include "base/context.h"
#include "base/text.h"
#include "status/format_bytes.h"
#include "syncengine/engine.h"
#include "transport/tls.h"

namespace nimbrel::push {
namespace {

using status::ErrSyncCancelled;

// Lets a cancel hook close a stream the worker owns. The hook holds the
// closer, not the stream, so the worker can detach it before the stream goes
// away even while a copy of the hook is still running on the window thread.
class StreamCloser {
 public:
  void Attach(Stream* s) {
    std::lock_guard lock(mu_);
    stream_ = s;
  }
  void Detach() {
    std::lock_guard lock(mu_);
    stream_ = nullptr;
  }
  void Close() {
    std::lock_guard lock(mu_);
    if (stream_ != nullptr) (void)stream_->Close();
  }

 private:
  std::mutex mu_;
  Stream* stream_ = nullptr;  // guarded by mu_
};

// Everything a push holds open, released in reverse order on every way out:
// the TLS connection, then the stream beneath, then the context.
struct PushResources {
  status::SyncStatusController& controller;
  Context ctx;
  std::shared_ptr<StreamCloser> streamCloser = std::make_shared<StreamCloser>();
  std::shared_ptr<StreamCloser> tlsCloser = std::make_shared<StreamCloser>();
  std::unique_ptr<Stream> stream;
  std::unique_ptr<transport::TlsStream> tls;

  explicit PushResources(status::SyncStatusController& c) : controller(c) {}
  ~PushResources() {
    // A hook that only cancels the context needs nothing that is freed here.
    Context c = ctx;
    controller.SetCancelHook([c] { c.Cancel(); });
    tlsCloser->Detach();
    streamCloser->Detach();
    if (tls) (void)tls->Close();
    if (stream) (void)stream->Close();
    tls.reset();
    stream.reset();
    ctx.Cancel();
  }
};

Error FailUnlessCancelled(const status::SyncStatusController& c, Error failure) {
  if (c.IsCancelled()) return ErrSyncCancelled;
  return failure;
}

std::string ShortName(const std::string& relPath) {
  auto slash = relPath.find_last_of('/');
  return slash == std::string::npos ? relPath : relPath.substr(slash + 1);
}

}  // namespace

PushDeps DefaultPushDeps() {
  PushDeps d;
  d.lookupHost = [](std::string_view url, std::string_view key) {
    return twserver::LookupHost(url, key);
  };
  d.routes = DefaultRoutes();
  return d;
}

std::string LastSeenText(std::int64_t s) {
  if (s >= 1 && s <= 59) return text::Format("%lld seconds ago", static_cast<long long>(s));
  if (s >= 60 && s <= 86399) {
    return text::Format("%lld minute(s) ago", static_cast<long long>(s / 60));
  }
  return "more than a minute ago";
}

Status runPushTask(status::SyncStatusController& controller, const PushInputs& in,
                   PushOutputs* out, const PushDeps& deps) {
  config::ClientPairing& pairing = *in.pairing;
  const std::string quotedName = text::Quote(pairing.Name);

  // 1. The context, and hook A: cancel it.
  PushResources res(controller);
  {
    Context c = res.ctx;
    controller.SetCancelHook([c] { c.Cancel(); });
  }

  // 2.
  const auto start = std::chrono::steady_clock::now();

  // 3-5. Where is the Host, and is it there at all? A cancel is not tested
  // here: an offline Host is reported as such.
  controller.SetPhase("Connecting to Host...");
  controller.SetDetail("Looking up Host status on Tarnwell server...");
  if (controller.IsCancelled()) return ErrSyncCancelled;
  auto lookup = deps.lookupHost(in.config->ServerURL, pairing.SyncKey);
  if (!lookup) {
    return Error::Wrap("could not locate Host for " + quotedName + ": ", lookup.error(),
                       "\n\nPlease ensure host.exe is running on the Host computer");
  }
  if (!lookup->IsOnline) {
    return Error::New("the Host for " + quotedName + " is currently OFFLINE (last seen: " +
                      LastSeenText(lookup->SecondsSinceSeen) +
                      ")\n\nPlease ensure host.exe is running on the Host computer and "
                      "connected to the internet");
  }

  // 6-8. The manifest.
  if (controller.IsCancelled()) return ErrSyncCancelled;
  controller.SetPhase("Scanning Local Folder...");
  controller.SetDetail("Analyzing local files and directories...");
  auto manifest = syncengine::BuildManifest(
      pairing.SourceFolder, [&controller](std::int64_t count, const std::string& path) {
        controller.SetDetail(text::Format("Scanning: %lld files checked (%s)",
                                          static_cast<long long>(count),
                                          ShortName(path).c_str()));
      });
  if (!manifest) return Error::Wrap("failed scanning local folder: ", manifest.error());
  controller.SetDetail(text::Format("Scan complete: %zu files (%s) found", manifest->Files.size(),
                                    status::FormatBytes(manifest->TotalBytes).c_str()));
  if (controller.IsCancelled()) return ErrSyncCancelled;

  // 9-11. A stream to the Host; hook B closes it.
  controller.SetPhase("Connecting to Host...");
  controller.SetDetail("Establishing connection to Host...");
  auto conn = connectToHost(res.ctx, controller, in.config->ServerURL, *lookup,
                            in.config->TimeoutSeconds, deps.routes);
  if (!conn) {
    if (controller.IsCancelled() || conn.error().Is(ErrSyncCancelled)) return ErrSyncCancelled;
    const long long port = static_cast<long long>(lookup->HostPort);
    return Error::Wrap(
        text::Format("could not connect to host at %s:%lld: ", lookup->HostPublicIP.c_str(), port),
        conn.error(),
        text::Format("\n\nTips:\n- Make sure host.exe is running.\n- Ensure Windows Firewall "
                     "allows port %lld",
                     port));
  }
  out->connectionLabel = conn->label;
  res.stream = std::move(conn->stream);
  res.streamCloser->Attach(res.stream.get());
  {
    Context c = res.ctx;
    auto closer = res.streamCloser;
    controller.SetCancelHook([c, closer] {
      c.Cancel();
      closer->Close();
    });
  }
  if (controller.IsCancelled()) return ErrSyncCancelled;

  // 12-13. TLS; hook C closes the TLS connection (and so the stream).
  controller.SetDetail("Securing connection with TLS encryption...");
  auto tls = transport::WrapClientTLS(res.stream);
  if (!tls) {
    return FailUnlessCancelled(controller,
                               Error::Wrap("failed TLS handshake with host: ", tls.error()));
  }
  res.tls = std::move(*tls);
  res.tlsCloser->Attach(res.tls.get());
  {
    Context c = res.ctx;
    auto closer = res.tlsCloser;
    controller.SetCancelHook([c, closer] {
      c.Cancel();
      closer->Close();
    });
  }
  Stream& conn_stream = *res.tls;

  // 14-16. Hello and the Host's verdict.
  controller.SetDetail("Authenticating with Host...");
  protocol::HelloMessage hello;
  hello.Magic = std::string(protocol::ProtocolMagic);
  hello.Version = protocol::ProtocolVersion;
  hello.ClientName = ClientName();
  hello.SyncKey = pairing.SyncKey;
  hello.AuthProof = protocol::ComputeAuthProof(in.password, hello.ClientName);
  if (auto s = protocol::WriteJSON(conn_stream, protocol::MsgHello, hello); !s) {
    return FailUnlessCancelled(controller, Error::Wrap("failed sending handshake: ", s.error()));
  }
  protocol::AuthResponseMessage auth;
  if (auto s = protocol::ReadJSON(conn_stream, protocol::MsgAuthResponse, &auth); !s) {
    return FailUnlessCancelled(
        controller, Error::Wrap("failed reading authentication response: ", s.error()));
  }

  // 17. A refused password is forgotten, whatever its source.
  if (!auth.Success) {
    pairing.PasswordEnc.clear();
    pairing.SavedPassword.clear();
    (void)config::SaveClientConfig(in.configPath, *in.config);
    return Error::New("host rejected password: " + auth.ErrorMessage);
  }

  // 18-20. Manifest out, plan back.
  out->hostTarget = auth.TargetFolder;
  if (controller.IsCancelled()) return ErrSyncCancelled;
  controller.SetPhase("Analyzing Differences...");
  controller.SetDetail("Sending folder manifest to Host...");
  if (auto s = protocol::WriteJSON(conn_stream, protocol::MsgManifest, *manifest); !s) {
    return FailUnlessCancelled(controller, Error::Wrap("failed sending manifest: ", s.error()));
  }
  controller.SetDetail("Receiving synchronization plan from Host...");
  protocol::SyncPlanResponse plan;
  if (auto s = protocol::ReadJSON(conn_stream, protocol::MsgSyncPlan, &plan); !s) {
    return FailUnlessCancelled(controller, Error::Wrap("failed receiving sync plan: ", s.error()));
  }
  if (controller.IsCancelled()) return ErrSyncCancelled;

  // 21. What the plan costs, by the manifest's sizes.
  std::map<std::string, std::int64_t> sizes;
  for (const auto& f : manifest->Files) sizes[f.RelPath] = f.Size;
  std::int64_t bytesToUpload = 0;
  for (const auto& p : plan.FilesToDownload) {
    auto it = sizes.find(p);
    if (it != sizes.end()) bytesToUpload += it->second;
  }
  const std::int64_t n = static_cast<std::int64_t>(plan.FilesToDownload.size());

  // 22-23. The uploads, one acknowledgement each.
  controller.SetPhase("Uploading Files to Host...");
  if (n > 0) {
    controller.SetFileStats(0, n, 0, bytesToUpload);
  } else {
    controller.SetDetail("All files are up to date! Cleaning up obsolete files...");
    controller.SetProgress(1, 1);
  }
  std::int64_t bytesSent = 0;
  // Files the Host acknowledged without storing them, with its reasons.
  std::vector<std::string> notStored;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::string& p = plan.FilesToDownload[static_cast<std::size_t>(k)];
    if (controller.IsCancelled()) return ErrSyncCancelled;
    controller.SetDetail("Uploading: " + p);
    controller.SetFileStats(k + 1, n, bytesSent, bytesToUpload);
    std::int64_t counted = 0;
    auto s = syncengine::StreamFile(
        pairing.SourceFolder, p, conn_stream, [&](std::int64_t sent, std::int64_t) {
          bytesSent += sent - counted;
          counted = sent;
          controller.SetProgress(bytesSent, bytesToUpload);
          controller.SetFileStats(k + 1, n, bytesSent, bytesToUpload);
        });
    if (!s) {
      return FailUnlessCancelled(controller,
                                 Error::Wrap("streaming " + p + " failed: ", s.error()));
    }
    protocol::FileAckMessage ack;
    if (auto r = protocol::ReadJSON(conn_stream, protocol::MsgFileAck, &ack); !r) {
      return FailUnlessCancelled(
          controller, Error::Wrap("failed receiving file ack for " + p + ": ", r.error()));
    }
    // The exchange goes on with the next file; the push reports it at the end.
    if (!ack.Success) notStored.push_back(ack.Error.empty() ? p : p + ": " + ack.Error);
  }

  // 24-26. Finish and the Host's summary.
  if (controller.IsCancelled()) return ErrSyncCancelled;
  controller.SetPhase("Finalizing...");
  controller.SetDetail("Host is verifying files and applying sync changes...");
  protocol::FinishMessage finish;
  finish.FilesSent = n;
  // A failed write shows up in the read that follows.
  (void)protocol::WriteJSON(conn_stream, protocol::MsgFinish, finish);
  protocol::SummaryMessage summary;
  if (auto s = protocol::ReadJSON(conn_stream, protocol::MsgSummary, &summary); !s) {
    return FailUnlessCancelled(
        controller, Error::Wrap("failed receiving summary from host: ", s.error()));
  }

  // 27.
  out->summary = summary;
  out->durationNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();

  // A Host that did not store everything has not mirrored the folder, and
  // must not be reported as if it had.
  if (!notStored.empty() || !summary.Success) {
    std::string msg = "the Host did not complete the sync";
    if (!notStored.empty()) {
      msg += text::Format("\n\nFiles not stored on the Host (%zu):", notStored.size());
      for (const auto& line : notStored) msg += "\n- " + line;
    }
    if (!summary.Success && !summary.ErrorMessage.empty()) {
      msg += "\n\nHost reported: " + summary.ErrorMessage;
    } else if (!summary.Success) {
      msg += "\n\nHost reported the sync as failed.";
    }
    controller.SetPhase("Sync Failed");
    controller.SetDetail("The Host did not store every file.");
    return Error::New(msg);
  }

  controller.SetPhase("Sync Complete!");
  controller.SetDetail("Synchronization finished successfully.");
  controller.SetProgress(1, 1);
  return Ok;
}

}  // namespace nimbrel::push
