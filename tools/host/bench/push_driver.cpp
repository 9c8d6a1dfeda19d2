/*
 * Drives one client push over an already open stream, and dials the TLS stream used for it.
 * RunPush follows a fixed exchange: it sends a hello with its auth proof and reads the auth
 * response. It then sends the manifest built from the source folder and reads the plan. Each
 * planned file is streamed and followed by reading its ack. Last come the finish message and the
 * summary. Any failed read or write ends the push with an error, and the partial outcome is
 * dropped.
 */
#include "push_driver.h"

#include "base/context.h"
#include "syncengine/engine.h"
#include "transport/socket.h"
#include "transport/tls.h"

namespace nimbrel::host {

namespace proto = protocol;

Result<PushOutcome> RunPush(Stream& s, const PushParams& p) {
  PushOutcome out;
  proto::HelloMessage hello;
  hello.Magic = std::string(proto::ProtocolMagic);
  hello.Version = proto::ProtocolVersion;
  hello.ClientName = p.client_name;
  hello.SyncKey = p.sync_key;
  hello.AuthProof = proto::ComputeAuthProof(p.password, p.client_name);
  if (auto st = proto::WriteJSON(s, proto::MsgHello, hello); !st) return Error::Wrap("failed sending hello: ", st.error());
  if (auto st = proto::ReadJSON(s, proto::MsgAuthResponse, &out.auth); !st) return st.error();
  // A refusal is returned as a successful result, so callers must check auth.Success.
  if (!out.auth.Success) return out;
  auto manifest = syncengine::BuildManifest(p.source);
  if (!manifest) return manifest.error();
  if (auto st = proto::WriteJSON(s, proto::MsgManifest, *manifest); !st) {
    return Error::Wrap("failed sending manifest: ", st.error());
  }
  if (auto st = proto::ReadJSON(s, proto::MsgSyncPlan, &out.plan); !st) return st.error();
  for (const auto& rel : out.plan.FilesToDownload) {
    if (auto st = syncengine::StreamFile(p.source, rel, s); !st) return st.error();
    proto::FileAckMessage ack;
    if (auto st = proto::ReadJSON(s, proto::MsgFileAck, &ack); !st) return st.error();
    out.acks.push_back(std::move(ack));
  }
  proto::FinishMessage fin;
  // By this point every planned file has been acked, so this count equals acks.size().
  fin.FilesSent = static_cast<std::int64_t>(out.plan.FilesToDownload.size());
  if (auto st = proto::WriteJSON(s, proto::MsgFinish, fin); !st) return st.error();
  if (auto st = proto::ReadJSON(s, proto::MsgSummary, &out.summary); !st) return st.error();
  return out;
}

Result<std::unique_ptr<Stream>> DialHostTLS(const std::string& address) {
  // The TCP connect gives up after 5 seconds.
  auto tcp = transport::DialTcp(Context(), address, std::chrono::seconds(5));
  if (!tcp) return tcp.error();
  auto tls = transport::WrapClientTLS(*tcp);
  if (!tls) return tls.error();
  return std::unique_ptr<Stream>(std::move(*tls));
}

}  // namespace nimbrel::host
