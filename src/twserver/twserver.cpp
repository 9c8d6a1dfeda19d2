/*
 * Carries out the coordination server's actions as JSON POSTs over the shared HTTP client. Each
 * action builds a Payload holding an "action" member and binds fields of its result to a
 * json::FieldReader. It then hands both to postJSON, which sends the request, wraps transport
 * failures according to the stage where they stopped, turns replies with a status of 400 or more
 * into errors, and reads the reply into the bound fields. Finally the action checks the reply's
 * "ok" flag and returns either the filled result or the server's error text.
 */
#include "twserver/twserver.h"

#include <optional>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "twserver/http_client.h"

namespace nimbrel::twserver {
namespace {

// Request members: text, or a list of texts ("sync_keys"). A std::map keeps
// the keys in ascending order, which is the order the server expects.
using PayloadValue = std::variant<std::string, std::vector<std::string>>;
using Payload = std::map<std::string, PayloadValue>;

// Sent as the User-Agent header of every request.
constexpr const char* kUserAgent = "Tarnwell-Nimbrel/1.0";

// Emits a compact object whose keys come in map order, e.g. action "lookup_host" and sync_key "k"
// give {"action":"lookup_host","sync_key":"k"}; a list value becomes a JSON array of strings in
// its given order.
std::string serialize(const Payload& payload) {
  json::Value obj = json::Value::object();
  for (const auto& [key, value] : payload) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      obj[key] = *s;
    } else {
      json::Value list = json::Value::array();
      for (const auto& item : std::get<std::vector<std::string>>(value)) list.push_back(item);
      obj[key] = std::move(list);
    }
  }
  return json::Compact(obj);
}

// The error reply the server sends with a status of 400 or more; nullopt
// when the body is not one or names no reason.
std::optional<Error> decodeErrorReply(const std::string& body) {
  auto v = json::Parse(body);
  if (!v) return std::nullopt;
  std::string error, message;
  if (!json::FieldReader().Str("error", &error).Str("message", &message).Read(*v)) {
    return std::nullopt;
  }
  // A non-empty "message" wins over "error" when both are present.
  if (!message.empty()) return Error::New(message);
  if (!error.empty()) return Error::New(error);
  return std::nullopt;
}

// One request/response exchange: `payload` out as JSON, the reply read into
// the record behind `reply`.
Status postJSON(std::string_view serverURL, const Payload& payload,
                const json::FieldReader& reply) {
  HttpRequest req;
  // An empty server URL selects kDefaultServerURL.
  req.url = serverURL.empty() ? std::string(kDefaultServerURL) : std::string(serverURL);
  req.body = serialize(payload);
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", kUserAgent}};

  HttpStage stage = HttpStage::kSend;
  auto resp = SharedHttpClient().Post(req, &stage);
  if (!resp) {
    // kBuild errors are returned unwrapped because they already name the URL; the other two stages
    // gain a prefix telling whether no reply came or its body broke off.
    switch (stage) {
      case HttpStage::kBuild: return resp.error();
      case HttpStage::kSend: return Error::Wrap("server request failed: ", resp.error());
      case HttpStage::kRead: return Error::Wrap("failed to read response: ", resp.error());
    }
  }

  // A status of 400 or more with an empty body is not caught here and is parsed like a success
  // reply, as is any status below 400.
  if (resp->status >= 400 && !resp->body.empty()) {
    if (auto e = decodeErrorReply(resp->body)) return *e;
    // Without a usable error reply the trimmed raw body is quoted, e.g. status 502 with body "Bad
    // gateway\n" gives "server returned error 502: Bad gateway".
    return Error::New(text::Format("server returned error %d: %s", resp->status,
                                   text::TrimSpace(resp->body).c_str()));
  }

  auto v = json::Parse(resp->body);
  if (!v) return Error::Wrap("invalid server JSON response: ", v.error());
  // Unparseable JSON and fields that fail to read into the record share this prefix.
  if (auto s = reply.Read(*v); !s) return Error::Wrap("invalid server JSON response: ", s.error());
  return Ok;
}

}  // namespace

Result<HostLookupResponse> LookupHost(std::string_view serverURL, std::string_view syncKey) {
  HostLookupResponse r;
  json::FieldReader reader;
  // The reader keeps pointers into r, so r must stay in place until postJSON has returned.
  reader.Bool("ok", &r.OK)
      .Str("sync_key", &r.SyncKey)
      .Str("host_public_ip", &r.HostPublicIP)
      .Str("host_lan_ip", &r.HostLanIP)
      .Int("host_port", &r.HostPort)
      .Str("relay_address", &r.RelayAddress)
      .Str("target_folder_name", &r.TargetFolderName)
      .Bool("is_online", &r.IsOnline)
      .Int("seconds_since_seen", &r.SecondsSinceSeen)
      .Str("error", &r.Error)
      .Str("message", &r.Message);
  Payload p{{"action", "lookup_host"}, {"sync_key", std::string(syncKey)}};
  if (auto s = postJSON(serverURL, p, reader); !s) return s.error();
  if (r.OK) return r;
  // On ok false the server's message is preferred over its error; when both are empty the error
  // text is empty.
  return Error::New(!r.Message.empty() ? r.Message : r.Error);
}

namespace {

// Binds the reader to *info, so each status entry needs its own reader and record.
json::FieldReader statusReader(HostStatusInfo* info) {
  json::FieldReader reader;
  reader.Bool("is_online", &info->IsOnline)
      .Int("seconds_since_seen", &info->SecondsSinceSeen)
      .Str("status", &info->Status);
  return reader;
}

}  // namespace

Result<std::map<std::string, HostStatusInfo>> CheckBatchStatus(
    std::string_view serverURL, const std::vector<std::string>& syncKeys) {
  std::map<std::string, HostStatusInfo> statuses;
  // No keys gives an empty map without any request.
  if (syncKeys.empty()) return statuses;

  bool ok = false;
  std::string error;
  json::FieldReader reader;
  reader.Bool("ok", &ok).Str("error", &error).Custom("statuses", [&](const json::Value& v) -> Status {
    // Cleared first so the map holds only entries from this reply; a null "statuses" leaves it
    // empty rather than failing.
    statuses.clear();
    if (v.is_null()) return Ok;
    if (!v.is_object()) {
      return Error::New("cannot read " + json::TypeName(v) + " into field \"statuses\" of type map");
    }
    for (const auto& [key, item] : v.items()) {
      HostStatusInfo info;
      // One entry that fails to read fails the whole call.
      if (auto s = statusReader(&info).Read(item); !s) return s;
      statuses[key] = info;
    }
    return Ok;
  });
  Payload p{{"action", "batch_status"}, {"sync_keys", syncKeys}};
  if (auto s = postJSON(serverURL, p, reader); !s) return s.error();
  // On ok false the server's error text is returned as it is, even when empty.
  if (!ok) return Error::New(error);
  return statuses;
}

Status SignalPostOffer(std::string_view serverURL, std::string_view syncKey,
                       std::string_view requestID, std::string_view offer) {
  bool ok = false;
  std::string error;
  json::FieldReader reader;
  reader.Bool("ok", &ok).Str("error", &error);
  Payload p{{"action", "signal_post_offer"},
            {"sync_key", std::string(syncKey)},
            {"request_id", std::string(requestID)},
            {"offer", std::string(offer)}};
  if (auto s = postJSON(serverURL, p, reader); !s) return s;
  if (!ok) return Error::New(error);
  return Ok;
}

Result<PolledAnswer> SignalPollAnswer(std::string_view serverURL, std::string_view syncKey,
                                      std::string_view requestID) {
  bool ok = false;
  std::string error;
  PolledAnswer answer;
  json::FieldReader reader;
  reader.Bool("ok", &ok)
      .Bool("has_answer", &answer.HasAnswer)
      .Str("answer", &answer.Answer)
      .Str("error", &error);
  Payload p{{"action", "signal_poll_answer"},
            {"sync_key", std::string(syncKey)},
            {"request_id", std::string(requestID)}};
  if (auto s = postJSON(serverURL, p, reader); !s) return s.error();
  if (!ok) return Error::New(error);
  return answer;
}

}  // namespace nimbrel::twserver
