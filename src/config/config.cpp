/*
 * Loads, migrates and saves the client's JSON configuration of sync pairings. LoadClientConfig
 * reads the file, fills a ClientConfig through readConfig and readPairings, turns a legacy
 * single-folder layout into one pairing, then unprotects each stored password into SavedPassword.
 * SaveClientConfig reverses this: it protects each SavedPassword into PasswordEnc, serializes
 * through SerializeClientConfig and replaces the file atomically. Pairings are matched by sync key
 * after trimming Unicode white space and upper-casing.
 */
#include "config/config.h"

#include <cstdio>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/winpath.h"
#include "config/file_io.h"
#include "crypto/secret.h"

namespace nimbrel::config {
namespace {

constexpr std::string_view kPrimaryFolderName = "Primary Sync Folder";

Status readPairing(const json::Value& v, ClientPairing* p) {
  return json::FieldReader()
      .Str("id", &p->ID)
      .Str("name", &p->Name)
      .Str("sync_key", &p->SyncKey)
      .Str("source_folder", &p->SourceFolder)
      .Str("created_at", &p->CreatedAt)
      .Str("last_sync", &p->LastSync)
      .Str("password_enc", &p->PasswordEnc)
      .Read(v);
}

// "pairings": null reads as an empty list that is written back as null. A
// null element names no pairing and is skipped; any other element that is
// not an object fails the load.
Status readPairings(const json::Value& v, ClientConfig* cfg) {
  // A null list is written back as null only while it stays empty; AddOrUpdatePairing and
  // migration clear the flag.
  if (v.is_null()) {
    cfg->Pairings.clear();
    cfg->PairingsNull = true;
    return Ok;
  }
  if (!v.is_array()) {
    return Error::New("cannot read " + json::TypeName(v) +
                      " into field \"pairings\" of type list of pairings");
  }
  // Building into a local list leaves cfg's pairings untouched when any element fails.
  std::vector<std::shared_ptr<ClientPairing>> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    if (item.is_null()) continue;
    if (!item.is_object()) {
      return Error::New("cannot read " + json::TypeName(item) + " into a pairing");
    }
    auto p = std::make_shared<ClientPairing>();
    if (auto s = readPairing(item, p.get()); !s) return s;
    list.push_back(std::move(p));
  }
  cfg->Pairings = std::move(list);
  cfg->PairingsNull = false;
  return Ok;
}

Status readConfig(const json::Value& v, ClientConfig* cfg) {
  // The Legacy fields hold the single-folder layout that migrateLegacy turns into a pairing.
  return json::FieldReader()
      .Custom("pairings", [cfg](const json::Value& x) { return readPairings(x, cfg); })
      .Str("server_url", &cfg->ServerURL)
      .Int("timeout_seconds", &cfg->TimeoutSeconds)
      .Bool("dry_run", &cfg->DryRun)
      .Str("sync_key", &cfg->LegacySyncKey)
      .Str("source_folder", &cfg->LegacySourceFolder)
      .Str("host_address", &cfg->LegacyHostAddress)
      .Read(v);
}

// The label of a pairing migrated from the single-folder layout: the last
// element of its folder under Windows path rules.
std::string migratedName(std::string_view folder) {
  std::string name = winpath::Base(folder);
  // Base gives "." only for an empty path and "\" for separators or a bare volume, so these get
  // the fixed label; "C:\data\photos\" gives "photos".
  if (name.empty() || name == "." || name == "/" || name == "\\") {
    return std::string(kPrimaryFolderName);
  }
  return name;
}

void migrateLegacy(ClientConfig* cfg) {
  // Migration runs only when no pairing was read and a legacy sync key exists; a saved file holds
  // the pairing and no legacy fields, so it is not migrated again.
  if (!cfg->Pairings.empty() || cfg->LegacySyncKey.empty()) return;
  auto p = std::make_shared<ClientPairing>();
  p->ID = std::string("1");  // not a bare literal: GCC 12 warns falsely (-Wrestrict)
  p->Name = migratedName(cfg->LegacySourceFolder);
  p->SyncKey = cfg->LegacySyncKey;
  p->SourceFolder = cfg->LegacySourceFolder;
  // Local time without seconds; empty when the conversion fails.
  p->CreatedAt = FormatLocalTime(std::chrono::system_clock::now(), false);
  p->LastSync = "Never";
  cfg->Pairings.push_back(std::move(p));
  cfg->PairingsNull = false;
}

json::Value pairingToJson(const ClientPairing& p) {
  json::Value o = json::Value::object();
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["sync_key"] = p.SyncKey;
  o["source_folder"] = p.SourceFolder;
  o["created_at"] = p.CreatedAt;
  o["last_sync"] = p.LastSync;
  if (!p.PasswordEnc.empty()) o["password_enc"] = p.PasswordEnc;
  return o;
}

}  // namespace

bool SyncKeysEqual(std::string_view a, std::string_view b) {
  // " abcd\n" and "ABCD" are equal keys, but spaces inside a key still count.
  return text::ToUpper(text::TrimSpace(a)) == text::ToUpper(text::TrimSpace(b));
}

std::shared_ptr<ClientPairing> ClientConfig::FindPairing(std::string_view syncKey) const {
  for (const auto& p : Pairings) {
    // Null entries are skipped and the first match wins, so a later pairing with an equal key is
    // never returned.
    if (p && SyncKeysEqual(p->SyncKey, syncKey)) return p;
  }
  return nullptr;
}

void ClientConfig::AddOrUpdatePairing(std::shared_ptr<ClientPairing> pairing) {
  if (!pairing) return;
  PairingsNull = false;
  for (auto& p : Pairings) {
    if (p && SyncKeysEqual(p->SyncKey, pairing->SyncKey)) {
      // Only the first matching pairing is replaced, and it keeps its place in the list.
      p = std::move(pairing);
      return;
    }
  }
  Pairings.push_back(std::move(pairing));
}

bool ClientConfig::RemovePairing(std::string_view syncKey) {
  for (auto it = Pairings.begin(); it != Pairings.end(); ++it) {
    if (*it && SyncKeysEqual((*it)->SyncKey, syncKey)) {
      // Only the first match is erased; returning at once keeps the invalidated iterator unused.
      Pairings.erase(it);
      return true;
    }
  }
  return false;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, bool withSeconds) {
  std::tm tm{};
  if (!detail::ToLocalTime(std::chrono::system_clock::to_time_t(t), &tm)) return {};
  char buf[64];
  if (withSeconds) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  }
  return buf;
}

Result<LoadedConfig> LoadClientConfig(std::string_view path) {
  auto cfg = std::make_shared<ClientConfig>();
  std::string file(path.empty() ? kConfigFileName : path);

  bool notFound = false;
  auto bytes = detail::ReadWholeFile(file, &notFound);
  if (!bytes) {
    // A missing file yields a fresh default config flagged true; any other read error fails.
    if (notFound) return LoadedConfig{cfg, true};
    return Error::Wrap("could not read client config: ", bytes.error());
  }

  auto doc = json::Parse(*bytes);
  if (!doc) return Error::Wrap("invalid JSON in client config: ", doc.error());
  // Fields read before a failing one are lost with cfg, since cfg is returned only on success.
  if (auto s = readConfig(*doc, cfg.get()); !s) {
    return Error::Wrap("invalid JSON in client config: ", s.error());
  }

  migrateLegacy(cfg.get());

  // A password that cannot be unprotected (another account, a damaged
  // value) counts as not saved: the user is asked for it at the next push.
  for (const auto& p : cfg->Pairings) {
    if (p->PasswordEnc.empty()) continue;
    // A failed decrypt leaves SavedPassword empty, so the next save clears PasswordEnc.
    if (auto plain = crypto::DecryptSecret(p->PasswordEnc)) p->SavedPassword = std::move(*plain);
  }
  return LoadedConfig{cfg, false};
}

std::string SerializeClientConfig(const ClientConfig& config) {
  json::Value root = json::Value::object();
  // Null is written only for a list that was null when read and is still empty.
  if (config.PairingsNull && config.Pairings.empty()) {
    root["pairings"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const auto& p : config.Pairings) {
      if (p) list.push_back(pairingToJson(*p));
    }
    root["pairings"] = std::move(list);
  }
  // The legacy sync_key, source_folder and host_address are not written, so a saved file holds
  // only the pairings layout.
  root["server_url"] = config.ServerURL;
  root["timeout_seconds"] = config.TimeoutSeconds;
  root["dry_run"] = config.DryRun;
  return json::Indented(root);
}

Status SaveClientConfig(std::string_view path, ClientConfig& config) {
  std::string file(path.empty() ? kConfigFileName : path);
  std::string dir = detail::DirName(file);
  // MakeDirs's result is not used; only the file replacement's status is returned.
  if (!dir.empty() && dir != ".") detail::MakeDirs(dir);

  // Every save protects every saved password anew. A password that cannot be
  // protected keeps its previous stored form.
  for (const auto& p : config.Pairings) {
    if (!p) continue;
    if (p->SavedPassword.empty()) {
      p->PasswordEnc.clear();
    } else if (auto enc = crypto::EncryptSecret(p->SavedPassword)) {
      // Writing PasswordEnc into the caller's pairings is why config is taken by non-const
      // reference.
      p->PasswordEnc = std::move(*enc);
    }
  }

  return detail::ReplaceFileAtomically(file, SerializeClientConfig(config));
}

}  // namespace nimbrel::config
