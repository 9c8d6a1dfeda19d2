/*
 * Coordinator turns one JSON request body into a Reply. Handle parses the body, reads "action",
 * prunes expired Hosts and offers, then hands the request to one handler per action. Hosts live in
 * hosts_ under their normalised sync key, each with a SHA-256 of its token and a map of offers by
 * request id. A client posts an offer, the Host collects it with host_poll_offers and posts an
 * answer, and the client reads that answer with signal_poll_answer. Handlers touch hosts_ only
 * with mu_ held, and findLocked and authorize expect the caller to hold it already.
 */
#include "coordination.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "base/text.h"

namespace nimbrel::devserver {
namespace {

// Builds {"ok": false, "error": ..., "message": ...}. An empty message leaves the "message" field
// out entirely rather than sending an empty string.
Reply fail(int status, std::string error, std::string message = {}) {
  json::Value body = json::Value::object();
  body["ok"] = false;
  body["error"] = std::move(error);
  if (!message.empty()) body["message"] = std::move(message);
  return Reply{status, std::move(body)};
}

// A bare success body; handlers add their own fields to r.body after calling it.
Reply okReply() {
  json::Value body = json::Value::object();
  body["ok"] = true;
  return Reply{200, std::move(body)};
}

// Returns the raw digest bytes (32 for SHA-256), not hex text, because they are compared byte for
// byte with Host::tokenHash.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Rejects every byte below 0x20, tab and line feed included, and DEL. Bytes from 0x80 upward pass,
// so UTF-8 text is accepted.
bool hasControlBytes(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

const char* kNotFoundMessage = "No Host is registered under this sync key.";

}  // namespace

// Example: " ab12 " becomes "AB12". The same function builds the hosts_ key and every lookup key,
// so spelling a key with a different case or surrounding spaces reaches the same Host.
std::string NormalizeSyncKey(std::string_view key) {
  return text::ToUpper(text::TrimSpace(key));
}

// The returned pointer points into hosts_ and is usable only while mu_ stays held and the entry is
// not erased.
Coordinator::Host* Coordinator::findLocked(const std::string& syncKey) {
  auto it = hosts_.find(NormalizeSyncKey(syncKey));
  return it == hosts_.end() ? nullptr : &it->second;
}

// Runs lazily, once per request, so nothing expires while no requests arrive. Dropping a Host also
// drops its token hash, which lets someone else bind that sync key again.
void Coordinator::pruneLocked(Clock::time_point now) {
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    // The comparison is strict: a Host last seen exactly forgetAfter ago survives this pass.
    if (now - it->second.lastSeen > limits_.forgetAfter) {
      it = hosts_.erase(it);
      continue;
    }
    auto& offers = it->second.offers;
    for (auto o = offers.begin(); o != offers.end();) {
      // Offers expire after offerTTL whether or not they were answered or delivered. Both branches
      // yield the next iterator, so the loop always advances.
      o = now - o->second.created > limits_.offerTTL ? offers.erase(o) : std::next(o);
    }
    ++it;
  }
}

Reply Coordinator::Handle(std::string_view body, const std::string& remoteAddress) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) {
    return fail(400, "bad_request", "The request body is not a JSON object.");
  }
  std::string action;
  // A failed read returns the reader's own message as a 400.
  if (auto s = json::FieldReader().Str("action", &action).Read(*v); !s) {
    return fail(400, "bad_request", s.error().Message());
  }
  {
    // The lock is released after pruning, and each handler takes it again. Another request can
    // therefore run between the pruning and the handler.
    std::lock_guard<std::mutex> lock(mu_);
    pruneLocked(Clock::now());
  }
  if (action == "lookup_host") return lookupHost(*v);
  if (action == "batch_status") return batchStatus(*v);
  if (action == "signal_post_offer") return postOffer(*v);
  if (action == "signal_poll_answer") return pollAnswer(*v);
  if (action == "host_register") return hostRegister(*v, remoteAddress);
  if (action == "host_poll_offers") return hostPollOffers(*v);
  if (action == "host_post_answer") return hostPostAnswer(*v);
  if (action == "host_unregister") return hostUnregister(*v);
  return fail(400, "unknown_action", "Unknown action " + text::Quote(action) + ".");
}

// Needs no token. Example: with onlineWindow 60 s and a Host last seen 61 s ago, is_online is
// false and seconds_since_seen is 61. A Host already pruned for forgetAfter gives 404.
Reply Coordinator::lookupHost(const json::Value& req) {
  std::string key;
  if (auto s = json::FieldReader().Str("sync_key", &key).Read(req); !s) {
    return fail(400, "bad_request", s.error().Message());
  }
  std::lock_guard<std::mutex> lock(mu_);
  Host* h = findLocked(key);
  if (h == nullptr) return fail(404, "host_not_found", kNotFoundMessage);
  auto since = Clock::now() - h->lastSeen;
  json::Value body = json::Value::object();
  body["ok"] = true;
  // This is the key as the Host typed it, not the normalised form.
  body["sync_key"] = h->syncKey;
  body["host_public_ip"] = h->publicIP;
  body["host_lan_ip"] = h->lanIP;
  body["host_port"] = h->port;
  body["relay_address"] = h->relayAddress;
  body["target_folder_name"] = h->targetFolderName;
  body["is_online"] = since <= limits_.onlineWindow;
  body["seconds_since_seen"] = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return Reply{200, std::move(body)};
}

// Unknown keys are left out of "statuses" rather than reported. Each entry is named by the key
// exactly as the caller sent it, so duplicate keys overwrite one entry, and "ab" and "AB" give two
// entries for the same Host.
Reply Coordinator::batchStatus(const json::Value& req) {
  std::vector<std::string> keys;
  if (auto s = json::FieldReader().StrList("sync_keys", &keys).Read(req); !s) {
    return fail(400, "bad_request", s.error().Message());
  }
  // Checked before taking the lock, so an oversized batch never blocks other requests.
  if (keys.size() > limits_.maxBatchKeys) {
    return fail(400, "too_many_keys",
                text::Format("At most %zu sync keys per request.", limits_.maxBatchKeys));
  }
  json::Value statuses = json::Value::object();
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  for (const auto& key : keys) {
    Host* h = findLocked(key);
    if (h == nullptr) continue;
    bool online = now - h->lastSeen <= limits_.onlineWindow;
    json::Value info = json::Value::object();
    info["is_online"] = online;
    info["seconds_since_seen"] =
        std::chrono::duration_cast<std::chrono::seconds>(now - h->lastSeen).count();
    info["status"] = online ? "online" : "offline";
    statuses[key] = std::move(info);
  }
  Reply r = okReply();
  r.body["statuses"] = std::move(statuses);
  return r;
}

// The request_id must be non-empty, at most maxFieldBytes long and free of control bytes. The
// offer must be non-empty and at most maxSdpBytes.
Reply Coordinator::postOffer(const json::Value& req) {
  std::string key, id, offer;
  auto s = json::FieldReader()
               .Str("sync_key", &key)
               .Str("request_id", &id)
               .Str("offer", &offer)
               .Read(req);
  if (!s) return fail(400, "bad_request", s.error().Message());
  if (id.empty() || id.size() > limits_.maxFieldBytes || hasControlBytes(id)) {
    return fail(400, "bad_request", "The request_id is missing or invalid.");
  }
  if (offer.empty() || offer.size() > limits_.maxSdpBytes) {
    return fail(400, "bad_request", "The offer is missing or too large.");
  }
  std::lock_guard<std::mutex> lock(mu_);
  Host* h = findLocked(key);
  if (h == nullptr) return fail(404, "host_not_found", kNotFoundMessage);
  // Reposting an existing request_id is allowed even at maxOffersPerHost, because it replaces an
  // offer rather than adding one.
  if (h->offers.count(id) == 0 && h->offers.size() >= limits_.maxOffersPerHost) {
    return fail(429, "too_many_offers", "Too many offers wait for this Host.");
  }
  Offer& o = h->offers[id];
  // The reset clears any earlier answer and the delivered flag and restarts the offerTTL clock, so
  // the Host receives the new offer on its next poll.
  o = Offer{};
  o.offer = std::move(offer);
  o.created = Clock::now();
  return okReply();
}

// Needs only the key and request_id, no token. Until the Host answers, "answer" is an empty string
// and has_answer is false. Reading leaves the offer in place until offerTTL expires.
Reply Coordinator::pollAnswer(const json::Value& req) {
  std::string key, id;
  auto s = json::FieldReader().Str("sync_key", &key).Str("request_id", &id).Read(req);
  if (!s) return fail(400, "bad_request", s.error().Message());
  std::lock_guard<std::mutex> lock(mu_);
  Host* h = findLocked(key);
  if (h == nullptr) return fail(404, "host_not_found", kNotFoundMessage);
  auto it = h->offers.find(id);
  if (it == h->offers.end()) return fail(404, "unknown_request", "No offer is waiting under this request_id.");
  Reply r = okReply();
  r.body["has_answer"] = it->second.hasAnswer;
  r.body["answer"] = it->second.answer;
  return r;
}

// Hashes the presented token and compares it with CRYPTO_memcmp, whose running time does not
// depend on where the bytes differ. The size check comes first because CRYPTO_memcmp compares a
// fixed length. On success the Reply is left default-constructed and unused.
std::pair<Coordinator::Host*, Reply> Coordinator::authorize(const std::string& syncKey,
                                                            const std::string& token) {
  Host* h = findLocked(syncKey);
  if (h == nullptr) return {nullptr, fail(404, "host_not_found", kNotFoundMessage)};
  std::string hash = sha256(token);
  if (hash.size() != h->tokenHash.size() ||
      CRYPTO_memcmp(hash.data(), h->tokenHash.data(), hash.size()) != 0) {
    return {nullptr, fail(403, "forbidden", "The host_token does not match this sync key's registration.")};
  }
  return {h, Reply{}};
}

// The first registration of a normalised key creates the Host and binds its token hash. Later
// registrations must pass authorize, then overwrite every stored field and refresh lastSeen. All
// field checks run before the lock is taken.
Reply Coordinator::hostRegister(const json::Value& req, const std::string& remoteAddress) {
  std::string key, token, lan, pub, relay, folder;
  std::int64_t port = 0;
  auto s = json::FieldReader()
               .Str("sync_key", &key)
               .Str("host_token", &token)
               .Str("host_lan_ip", &lan)
               .Str("host_public_ip", &pub)
               .Int("host_port", &port)
               .Str("relay_address", &relay)
               .Str("target_folder_name", &folder)
               .Read(req);
  if (!s) return fail(400, "bad_request", s.error().Message());
  std::string norm = NormalizeSyncKey(key);
  if (norm.empty()) return fail(400, "bad_request", "The sync_key is missing.");
  // Counted in bytes; together with the maxFieldBytes check below, a token is 16 to 256 bytes with
  // the default limits.
  if (token.size() < 16) return fail(400, "bad_request", "The host_token must be at least 16 bytes.");
  // The raw key is checked, not the normalised one, so surrounding spaces count toward its length.
  for (const std::string* f : {&key, &token, &lan, &pub, &relay, &folder}) {
    if (f->size() > limits_.maxFieldBytes || hasControlBytes(*f)) {
      return fail(400, "bad_request",
                  text::Format("Fields are limited to %zu printable bytes.", limits_.maxFieldBytes));
    }
  }
  // Port 0 is accepted.
  if (port < 0 || port > 65535) return fail(400, "bad_request", "The host_port is out of range.");

  std::lock_guard<std::mutex> lock(mu_);
  Host* h = findLocked(key);
  if (h != nullptr) {
    // A wrong token returns the 403 from authorize and leaves the stored registration untouched.
    if (auto [owner, refusal] = authorize(key, token); owner == nullptr) return refusal;
  } else {
    if (hosts_.size() >= limits_.maxHosts) return fail(503, "server_full", "Too many Hosts are registered.");
    // operator[] inserts a default Host under the normalised key. Only a new Host gets its token
    // hash set, so re-registering can never change the token.
    h = &hosts_[norm];
    h->tokenHash = sha256(token);
  }
  h->syncKey = key;
  h->lanIP = lan;
  // An empty host_public_ip falls back to the request's source address.
  h->publicIP = pub.empty() ? remoteAddress : pub;
  h->port = port;
  h->relayAddress = relay;
  h->targetFolderName = folder;
  h->lastSeen = Clock::now();
  Reply r = okReply();
  r.body["online_window_seconds"] = limits_.onlineWindow.count();
  return r;
}

// Polling counts as a sign of life and refreshes lastSeen just as registering does. Offers come
// out in request_id order, because std::map keeps its keys sorted.
Reply Coordinator::hostPollOffers(const json::Value& req) {
  std::string key, token;
  auto s = json::FieldReader().Str("sync_key", &key).Str("host_token", &token).Read(req);
  if (!s) return fail(400, "bad_request", s.error().Message());
  std::lock_guard<std::mutex> lock(mu_);
  auto [h, refusal] = authorize(key, token);
  if (h == nullptr) return refusal;
  h->lastSeen = Clock::now();  // a polling Host is alive
  json::Value offers = json::Value::array();
  for (auto& [id, o] : h->offers) {
    if (o.delivered) continue;
    // Each offer is handed out once. Later polls skip it unless postOffer reposts the same id,
    // which clears the flag.
    o.delivered = true;
    json::Value item = json::Value::object();
    item["request_id"] = id;
    item["offer"] = o.offer;
    offers.push_back(std::move(item));
  }
  Reply r = okReply();
  r.body["offers"] = std::move(offers);
  return r;
}

Reply Coordinator::hostPostAnswer(const json::Value& req) {
  std::string key, token, id, answer;
  auto s = json::FieldReader()
               .Str("sync_key", &key)
               .Str("host_token", &token)
               .Str("request_id", &id)
               .Str("answer", &answer)
               .Read(req);
  if (!s) return fail(400, "bad_request", s.error().Message());
  // An empty answer is accepted and still sets has_answer. Posting again for the same id
  // overwrites the earlier answer. Unlike polling, this does not refresh lastSeen.
  if (answer.size() > limits_.maxSdpBytes) return fail(400, "bad_request", "The answer is too large.");
  std::lock_guard<std::mutex> lock(mu_);
  auto [h, refusal] = authorize(key, token);
  if (h == nullptr) return refusal;
  auto it = h->offers.find(id);
  if (it == h->offers.end()) return fail(404, "unknown_request", "No offer is waiting under this request_id.");
  it->second.answer = std::move(answer);
  it->second.hasAnswer = true;
  return okReply();
}

Reply Coordinator::hostUnregister(const json::Value& req) {
  std::string key, token;
  auto s = json::FieldReader().Str("sync_key", &key).Str("host_token", &token).Read(req);
  if (!s) return fail(400, "bad_request", s.error().Message());
  std::lock_guard<std::mutex> lock(mu_);
  auto [h, refusal] = authorize(key, token);
  if (h == nullptr) return refusal;
  // Removes the Host together with every waiting offer, leaving its sync key free to be bound by a
  // new token.
  hosts_.erase(NormalizeSyncKey(key));
  return okReply();
}

}  // namespace nimbrel::devserver
