// The client's configuration file, client-config.json: the pairings (a local
// folder paired with a Host's sync key, with an optional saved password), the
// coordination server URL, the connection time-out and the dry-run flag.
//
// One ClientConfig lives for the whole run. Pairings are held by shared
// reference: FindPairing hands out the stored pairing itself, callers change
// its fields in place, and the next SaveClientConfig writes the change.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/builtin_settings.h"
#include "base/result.h"

namespace nimbrel::config {

// Used when no server URL is given (built-in setting).
using nimbrel::kDefaultServerURL;

inline constexpr std::string_view kConfigFileName = "client-config.json";

struct ClientPairing {
  std::string ID;
  std::string Name;
  std::string SyncKey;
  std::string SourceFolder;
  std::string CreatedAt;  // local time, "YYYY-MM-DD hh:mm"
  std::string LastSync;   // "Never" or local time "YYYY-MM-DD hh:mm:ss"
  std::string PasswordEnc;  // stored form of the saved password; may be empty
  // The saved password in plain text. Memory only: never read from or
  // written to the file (SaveClientConfig protects it into PasswordEnc).
  std::string SavedPassword;
};

struct ClientConfig {
  std::vector<std::shared_ptr<ClientPairing>> Pairings;
  // True when the file said "pairings": null and nothing has been added
  // since; an empty list is then written back as null rather than [].
  bool PairingsNull = false;
  std::string ServerURL{kDefaultServerURL};
  std::int64_t TimeoutSeconds = 10;
  bool DryRun = false;
  // The older single-folder layout. Read (and migrated) on load, never
  // written.
  std::string LegacySyncKey;
  std::string LegacySourceFolder;
  std::string LegacyHostAddress;

  // The first pairing whose sync key equals `syncKey` (SyncKeysEqual), or
  // nullptr.
  std::shared_ptr<ClientPairing> FindPairing(std::string_view syncKey) const;
  // Replaces the first pairing with an equal sync key in place (the old
  // record is dropped, not merged), or appends.
  void AddOrUpdatePairing(std::shared_ptr<ClientPairing> pairing);
  // Removes the first pairing with an equal sync key; false when none.
  bool RemovePairing(std::string_view syncKey);
};

// Sync keys name the same pairing when they are identical after trimming
// Unicode white space and upper-casing letter by letter.
bool SyncKeysEqual(std::string_view a, std::string_view b);

struct LoadedConfig {
  std::shared_ptr<ClientConfig> config;
  // True when the file did not exist and the defaults came back.
  bool notFound = false;
};

// Reads the file at `path` ("client-config.json" in the working directory
// when empty). A missing file gives the defaults; a file in the older
// single-folder layout gains one migrated pairing; saved passwords are
// unprotected into SavedPassword (one that cannot be is left unset).
// Errors: "could not read client config: ..." and
// "invalid JSON in client config: ...".
Result<LoadedConfig> LoadClientConfig(std::string_view path);

// Protects every pairing's SavedPassword into its PasswordEnc (clearing
// PasswordEnc where there is no saved password; these changes are made on
// `config`), then writes the file. The file is replaced atomically: the new
// contents go to a temporary file in the same folder, which then takes the
// old file's place, so a failed save leaves the previous file intact.
Status SaveClientConfig(std::string_view path, ClientConfig& config);

// The file's bytes for `config` as it stands (legacy keys left out,
// passwords as they are in PasswordEnc).
std::string SerializeClientConfig(const ClientConfig& config);

// Local time as "YYYY-MM-DD hh:mm", or "YYYY-MM-DD hh:mm:ss" with seconds.
std::string FormatLocalTime(std::chrono::system_clock::time_point t, bool withSeconds);

}  // namespace nimbrel::config
