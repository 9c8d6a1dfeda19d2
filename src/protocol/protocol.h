// The sync protocol spoken with the Host over TLS: length-prefixed frames,
// the message type codes, every message record, the password proof, the
// rules for relative paths and the file hash. Both ends of a push use this
// module; nothing in it keeps state between calls.
//
// A frame is a 4-byte big-endian length (1 + payload length, at most
// MaxFrameSize), a type byte and a JSON payload. The raw bytes of an uploaded
// file follow their MsgFileHeader frame directly, unframed: ReadFrame reads
// exactly one frame and never a byte beyond it, so the receiver of a file
// header reads the content straight from the same stream (ReadFull).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/stream.h"

namespace nimbrel::protocol {

// Largest value of a frame's length field (type byte plus payload): 64 MiB.
inline constexpr std::uint32_t MaxFrameSize = 64u * 1024u * 1024u;
// Largest payload a frame can carry.
inline constexpr std::size_t MaxPayloadSize = MaxFrameSize - 1;

// Message type codes.
inline constexpr std::uint8_t MsgHello = 0x01;         // client to Host
inline constexpr std::uint8_t MsgAuthResponse = 0x02;  // Host to client
inline constexpr std::uint8_t MsgManifest = 0x03;      // client to Host
inline constexpr std::uint8_t MsgSyncPlan = 0x04;      // Host to client
inline constexpr std::uint8_t MsgFileHeader = 0x05;    // client to Host, raw bytes follow
inline constexpr std::uint8_t MsgFileAck = 0x06;       // Host to client
inline constexpr std::uint8_t MsgFinish = 0x07;        // client to Host
inline constexpr std::uint8_t MsgSummary = 0x08;       // Host to client
inline constexpr std::uint8_t MsgError = 0xFF;         // Host to client, instead of an answer

// The hello's magic and version.
inline constexpr std::string_view ProtocolMagic = "NIMBRL01";
inline constexpr std::int64_t ProtocolVersion = 1;

// Fixed 8-byte tag appended to the client name in every password proof. The
// Host must use the same bytes (see docs/protocol.md).
inline constexpr std::string_view AuthProofTag = "NBAUTHv1";
static_assert(AuthProofTag.size() == 8);

// ---------------------------------------------------------------------------
// Message records. Writers emit the members in declaration order; fields
// marked "omitted when empty" are left out when empty. Readers match keys
// without regard to letter case, ignore unknown keys and leave absent ones at
// their zero value; a value of the wrong JSON type fails the read.

struct HelloMessage {
  std::string Magic;        // "magic", always ProtocolMagic
  std::int64_t Version = 0; // "version", always ProtocolVersion
  std::string ClientName;   // "client_name"
  std::string SyncKey;      // "sync_key"
  std::string AuthProof;    // "auth_proof", ComputeAuthProof(password, ClientName)
};

struct AuthResponseMessage {
  bool Success = false;      // "success"
  std::string ErrorMessage;  // "error_message", omitted when empty
  std::string TargetFolder;  // "target_folder", omitted when empty
  std::string HostName;      // "host_name", omitted when empty
};

struct FileEntry {
  std::string RelPath;       // "rel_path", protocol form (NormalizePath)
  std::int64_t Size = 0;     // "size", bytes
  std::int64_t ModTime = 0;  // "mod_time", nanoseconds since the Unix epoch
  std::string Hash;          // "hash", empty in a manifest (always written)
};

struct ManifestMessage {
  std::vector<FileEntry> Files;          // "files"
  std::vector<std::string> Directories;  // "directories"
  std::int64_t TotalBytes = 0;           // "total_bytes"
};

struct SyncPlanResponse {
  std::vector<std::string> FilesToDownload;  // "files_to_download"
  std::vector<std::string> FilesToDelete;    // "files_to_delete"
  std::vector<std::string> DirsToDelete;     // "dirs_to_delete"
  std::vector<std::string> DirsToCreate;     // "dirs_to_create"
  std::int64_t UpToDateCount = 0;            // "up_to_date_count"
  std::int64_t TotalBytesNeed = 0;           // "total_bytes_need"
};

struct FileHeaderMessage {
  std::string RelPath;       // "rel_path", as the plan gave it
  std::int64_t Size = 0;     // "size", number of raw bytes that follow
  std::int64_t ModTime = 0;  // "mod_time"
  std::string Hash;          // "hash", SHA-256 of the content, 64 hex digits
};

struct FileAckMessage {
  std::string RelPath;  // "rel_path"
  bool Success = false; // "success"
  std::string Error;    // "error", omitted when empty
};

struct FinishMessage {
  std::int64_t FilesSent = 0;  // "files_sent"
};

struct SummaryMessage {
  bool Success = false;              // "success"
  std::string ErrorMessage;          // "error_message", omitted when empty
  std::int64_t FilesCreated = 0;     // "files_created"
  std::int64_t FilesUpdated = 0;     // "files_updated"
  std::int64_t FilesDeleted = 0;     // "files_deleted"
  std::int64_t DirsDeleted = 0;      // "dirs_deleted"
  std::int64_t FilesUpToDate = 0;    // "files_up_to_date"
  std::int64_t BytesTransfer = 0;    // "bytes_transferred"
  double DurationSeconds = 0;        // "duration_seconds"
};

struct ErrorMessage {
  std::string Message;  // "message"
};

// JSON form of each record, and the reverse. FromJSON fills `out` only on
// success.
json::Value ToJSON(const HelloMessage& m);
json::Value ToJSON(const AuthResponseMessage& m);
json::Value ToJSON(const FileEntry& m);
json::Value ToJSON(const ManifestMessage& m);
json::Value ToJSON(const SyncPlanResponse& m);
json::Value ToJSON(const FileHeaderMessage& m);
json::Value ToJSON(const FileAckMessage& m);
json::Value ToJSON(const FinishMessage& m);
json::Value ToJSON(const SummaryMessage& m);
json::Value ToJSON(const ErrorMessage& m);

Status FromJSON(const json::Value& v, HelloMessage* out);
Status FromJSON(const json::Value& v, AuthResponseMessage* out);
Status FromJSON(const json::Value& v, FileEntry* out);
Status FromJSON(const json::Value& v, ManifestMessage* out);
Status FromJSON(const json::Value& v, SyncPlanResponse* out);
Status FromJSON(const json::Value& v, FileHeaderMessage* out);
Status FromJSON(const json::Value& v, FileAckMessage* out);
Status FromJSON(const json::Value& v, FinishMessage* out);
Status FromJSON(const json::Value& v, SummaryMessage* out);
Status FromJSON(const json::Value& v, ErrorMessage* out);

// ---------------------------------------------------------------------------
// Frames.

struct Frame {
  std::uint8_t type = 0;
  std::string payload;  // raw bytes (JSON text for every record)
};

// Writes one frame: the 5-byte header in one write, the payload (if any) in a
// second. A payload longer than MaxPayloadSize is refused before anything is
// written. Stream errors are returned unchanged.
Status WriteFrame(Stream& w, std::uint8_t type, std::string_view payload);

// Reads exactly one frame and nothing beyond it. Stream errors are returned
// unchanged (ErrEOF when the stream ends before the frame, "unexpected EOF"
// when it ends inside the header).
Result<Frame> ReadFrame(Stream& r);

// Serialises `record` and writes it as one frame of `type`.
Status WriteJSONValue(Stream& w, std::uint8_t type, const json::Value& record);

template <class Record>
Status WriteJSON(Stream& w, std::uint8_t type, const Record& record) {
  return WriteJSONValue(w, type, ToJSON(record));
}

// Interprets a frame received where `expected_type` was due: a MsgError frame
// gives "remote error: <message>", another type gives "unexpected message
// type ...", and a payload that is not valid JSON gives "failed to unmarshal
// JSON: ...". On success returns the parsed payload.
Result<json::Value> DecodeFramePayload(const Frame& f, std::uint8_t expected_type);

// Parses a payload into a record; failures read "failed to unmarshal JSON: ...".
template <class Record>
Status DecodeRecord(const Frame& f, std::uint8_t expected_type, Record* record) {
  auto v = DecodeFramePayload(f, expected_type);
  if (!v) return v.error();
  Record fresh{};
  if (auto s = FromJSON(*v, &fresh); !s) {
    return Error::Wrap("failed to unmarshal JSON: ", s.error());
  }
  *record = std::move(fresh);
  return Ok;
}

// Reads one frame of `expected_type` into `record`.
template <class Record>
Status ReadJSON(Stream& r, std::uint8_t expected_type, Record* record) {
  auto f = ReadFrame(r);
  if (!f) return f.error();
  return DecodeRecord(*f, expected_type, record);
}

// ---------------------------------------------------------------------------
// Proof, paths and hashing.

// HMAC-SHA-256 keyed with the password over client name + AuthProofTag, as
// 64 lower-case hex digits.
std::string ComputeAuthProof(std::string_view password, std::string_view client_name);

// Protocol form of a relative path: cleaned with Windows rules, "/" between
// components, no leading "./" and no leading "/".
std::string NormalizePath(std::string_view path);

// False for a relative path that is empty, absolute, carries a volume name,
// contains a NUL byte or climbs out of its folder with a ".." component.
// A ".." that is only part of a name ("..notes", "a..b") is fine.
bool IsPathSafe(std::string_view rel_path);

// The absolute local path (platform form) of `rel_path` under `base`.
// Fails with "unsafe relative path detected: %q" when IsPathSafe refuses it
// and "path escapes target directory: %q" when it would leave `base`.
// Purely lexical: links are not looked at (the file layer opens without
// following them).
Result<std::string> ResolveSafePath(std::string_view base, std::string_view rel_path);

// SHA-256 of a file's content as 64 lower-case hex digits. Open and read
// errors are the platform's, unchanged.
Result<std::string> HashFile(const std::string& path);

}  // namespace nimbrel::protocol
