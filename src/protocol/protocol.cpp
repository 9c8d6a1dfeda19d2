/*
 * Carries the sync protocol's records over a byte stream. Each record converts to and from a JSON
 * object field by field; WriteJSONValue compacts one into a frame, and WriteFrame prefixes a
 * 4-byte big-endian length, which counts the type byte, and the type byte itself. On the way in
 * ReadFrame rebuilds a Frame, DecodeFramePayload checks its type and parses the JSON, and FromJSON
 * fills the record. The rest computes the auth proof, checks and resolves relative paths against a
 * base directory, and hashes files.
 */
#include "protocol/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"
#include "base/winpath.h"
#include "crypto/crypto.h"
#include "protocol/localfile.h"

namespace nimbrel::protocol {

// ---------------------------------------------------------------------------
// Records.

namespace {

// An empty string leaves the key out of the object altogether.
void PutIfNotEmpty(json::Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}

// A null value leaves *out unchanged; any JSON number, integer or not, is accepted.
Status ReadDouble(std::string_view key, const json::Value& v, double* out) {
  if (v.is_null()) return Ok;
  if (!v.is_number()) {
    return Error::New("cannot read " + json::TypeName(v) + " into field \"" + std::string(key) +
                      "\" of type float64");
  }
  *out = v.get<double>();
  return Ok;
}

// An empty list still becomes [] rather than being left out.
json::Value StrArray(const std::vector<std::string>& list) {
  json::Value a = json::Value::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// A manifest entry and a file header describe a file with the same fields.
template <class FileRecord>
json::Value FileFieldsToJSON(const FileRecord& m) {
  // The same four keys serve FileEntry and FileHeaderMessage, so a manifest entry and a file
  // header look alike on the wire.
  json::Value v = json::Value::object();
  v["rel_path"] = m.RelPath;
  v["size"] = m.Size;
  v["mod_time"] = m.ModTime;
  v["hash"] = m.Hash;
  return v;
}

template <class FileRecord>
json::FieldReader& FileFields(json::FieldReader& r, FileRecord& m) {
  return r.Str("rel_path", &m.RelPath)
      .Int("size", &m.Size)
      .Int("mod_time", &m.ModTime)
      .Str("hash", &m.Hash);
}

// Reads `v` into a fresh record with the fields `describe` names and hands
// the record over only when the whole object was read.
template <class Record, class Describe>
Status ReadRecord(const json::Value& v, Record* out, Describe describe) {
  // The record is built apart from *out, so a failure at any field leaves the caller's record
  // exactly as it was.
  Record m;
  json::FieldReader reader;
  describe(reader, m);
  if (auto s = reader.Read(v); !s) return s;
  *out = std::move(m);
  return Ok;
}

}  // namespace

json::Value ToJSON(const HelloMessage& m) {
  json::Value v = json::Value::object();
  // Every Hello field is written, even an empty one; only AuthResponse, FileAck and Summary drop
  // empty strings.
  v["magic"] = m.Magic;
  v["version"] = m.Version;
  v["client_name"] = m.ClientName;
  v["sync_key"] = m.SyncKey;
  v["auth_proof"] = m.AuthProof;
  return v;
}

json::Value ToJSON(const AuthResponseMessage& m) {
  json::Value v = json::Value::object();
  v["success"] = m.Success;
  PutIfNotEmpty(v, "error_message", m.ErrorMessage);
  PutIfNotEmpty(v, "target_folder", m.TargetFolder);
  PutIfNotEmpty(v, "host_name", m.HostName);
  return v;
}

json::Value ToJSON(const FileEntry& m) { return FileFieldsToJSON(m); }

json::Value ToJSON(const ManifestMessage& m) {
  json::Value v = json::Value::object();
  json::Value files = json::Value::array();
  // Each file goes through the FileEntry form.
  for (const auto& f : m.Files) files.push_back(ToJSON(f));
  v["files"] = std::move(files);
  v["directories"] = StrArray(m.Directories);
  v["total_bytes"] = m.TotalBytes;
  return v;
}

json::Value ToJSON(const SyncPlanResponse& m) {
  json::Value v = json::Value::object();
  v["files_to_download"] = StrArray(m.FilesToDownload);
  v["files_to_delete"] = StrArray(m.FilesToDelete);
  v["dirs_to_delete"] = StrArray(m.DirsToDelete);
  v["dirs_to_create"] = StrArray(m.DirsToCreate);
  v["up_to_date_count"] = m.UpToDateCount;
  v["total_bytes_need"] = m.TotalBytesNeed;
  return v;
}

json::Value ToJSON(const FileHeaderMessage& m) { return FileFieldsToJSON(m); }

json::Value ToJSON(const FileAckMessage& m) {
  json::Value v = json::Value::object();
  v["rel_path"] = m.RelPath;
  v["success"] = m.Success;
  PutIfNotEmpty(v, "error", m.Error);
  return v;
}

json::Value ToJSON(const FinishMessage& m) {
  json::Value v = json::Value::object();
  v["files_sent"] = m.FilesSent;
  return v;
}

json::Value ToJSON(const SummaryMessage& m) {
  json::Value v = json::Value::object();
  v["success"] = m.Success;
  PutIfNotEmpty(v, "error_message", m.ErrorMessage);
  v["files_created"] = m.FilesCreated;
  v["files_updated"] = m.FilesUpdated;
  v["files_deleted"] = m.FilesDeleted;
  v["dirs_deleted"] = m.DirsDeleted;
  v["files_up_to_date"] = m.FilesUpToDate;
  // The field BytesTransfer goes out under the key "bytes_transferred".
  v["bytes_transferred"] = m.BytesTransfer;
  v["duration_seconds"] = m.DurationSeconds;
  return v;
}

json::Value ToJSON(const ErrorMessage& m) {
  json::Value v = json::Value::object();
  v["message"] = m.Message;
  return v;
}

Status FromJSON(const json::Value& v, HelloMessage* out) {
  return ReadRecord(v, out, [](json::FieldReader& r, HelloMessage& m) {
    r.Str("magic", &m.Magic)
        .Int("version", &m.Version)
        .Str("client_name", &m.ClientName)
        .Str("sync_key", &m.SyncKey)
        .Str("auth_proof", &m.AuthProof);
  });
}

Status FromJSON(const json::Value& v, AuthResponseMessage* out) {
  return ReadRecord(v, out, [](json::FieldReader& r, AuthResponseMessage& m) {
    r.Bool("success", &m.Success)
        .Str("error_message", &m.ErrorMessage)
        .Str("target_folder", &m.TargetFolder)
        .Str("host_name", &m.HostName);
  });
}

Status FromJSON(const json::Value& v, FileEntry* out) {
  return ReadRecord(v, out, [](json::FieldReader& r, FileEntry& m) { FileFields(r, m); });
}

Status FromJSON(const json::Value& v, ManifestMessage* out) {
  return ReadRecord(v, out, [](json::FieldReader& r, ManifestMessage& m) {
    r.Custom("files",
             [&m](const json::Value& files) -> Status {
               m.Files.clear();
               // A null "files" means an empty list; any non-array is an error naming its JSON
               // type.
               if (files.is_null()) return Ok;
               if (!files.is_array()) {
                 return Error::New("cannot read " + json::TypeName(files) +
                                   " into field \"files\" of type list");
               }
               m.Files.reserve(files.size());
               for (const auto& item : files) {
                 FileEntry e;
                 // The first entry that fails to read stops the whole manifest with that entry's
                 // error.
                 if (auto st = FromJSON(item, &e); !st) return st;
                 m.Files.push_back(std::move(e));
               }
               return Ok;
             })
        .StrList("directories", &m.Directories)
        .Int("total_bytes", &m.TotalBytes);
  });
}

Status FromJSON(const json::Value& v, SyncPlanResponse* out) {
  return ReadRecord(v, out, [](json::FieldReader& r, SyncPlanResponse& m) {
    r.StrList("files_to_download", &m.FilesToDownload)
        .StrList("files_to_delete", &m.FilesToDelete)
        .StrList("dirs_to_delete", &m.DirsToDelete)
        .StrList("dirs_to_create", &m.DirsToCreate)
        .Int("up_to_date_count", &m.UpToDateCount)
        .Int("total_bytes_need", &m.TotalBytesNeed);
  });
}

Status FromJSON(const json::Value& v, FileHeaderMessage* out) {
  return ReadRecord(v, out,
                    [](json::FieldReader& r, FileHeaderMessage& m) { FileFields(r, m); });
}

Status FromJSON(const json::Value& v, FileAckMessage* out) {
  return ReadRecord(v, out, [](json::FieldReader& r, FileAckMessage& m) {
    r.Str("rel_path", &m.RelPath).Bool("success", &m.Success).Str("error", &m.Error);
  });
}

Status FromJSON(const json::Value& v, FinishMessage* out) {
  return ReadRecord(v, out, [](json::FieldReader& r, FinishMessage& m) {
    r.Int("files_sent", &m.FilesSent);
  });
}

Status FromJSON(const json::Value& v, SummaryMessage* out) {
  return ReadRecord(v, out, [](json::FieldReader& r, SummaryMessage& m) {
    r.Bool("success", &m.Success)
        .Str("error_message", &m.ErrorMessage)
        .Int("files_created", &m.FilesCreated)
        .Int("files_updated", &m.FilesUpdated)
        .Int("files_deleted", &m.FilesDeleted)
        .Int("dirs_deleted", &m.DirsDeleted)
        .Int("files_up_to_date", &m.FilesUpToDate)
        .Int("bytes_transferred", &m.BytesTransfer)
        .Custom("duration_seconds", [&m](const json::Value& d) {
          // Read through ReadDouble as float64; a null keeps the fresh record's value.
          return ReadDouble("duration_seconds", d, &m.DurationSeconds);
        });
  });
}

Status FromJSON(const json::Value& v, ErrorMessage* out) {
  return ReadRecord(v, out,
                    [](json::FieldReader& r, ErrorMessage& m) { r.Str("message", &m.Message); });
}

// ---------------------------------------------------------------------------
// Frames.

Status WriteFrame(Stream& w, std::uint8_t type, std::string_view payload) {
  // The length field counts the type byte; a payload it cannot describe, or
  // one every reader refuses, must not leave at all.
  if (payload.size() > MaxPayloadSize) {
    return Error::New(text::Format("frame payload of %llu bytes exceeds max allowed %llu",
                                   static_cast<unsigned long long>(payload.size()),
                                   static_cast<unsigned long long>(MaxPayloadSize)));
  }
  // A 10-byte payload gives length 11 and the header 00 00 00 0B followed by the type.
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  const std::array<std::uint8_t, 5> header = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), type};
  if (auto s = w.Write(header.data(), header.size()); !s) return s;
  // An empty payload sends only the five header bytes.
  if (!payload.empty()) {
    if (auto s = w.Write(payload.data(), payload.size()); !s) return s;
  }
  return Ok;
}

Result<Frame> ReadFrame(Stream& r) {
  std::array<std::uint8_t, 5> header{};
  // A stream error while reading the header, EOF included, is returned unchanged.
  if (auto s = ReadFull(r, header.data(), header.size()); !s) return s.error();
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) |
                               (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // The length counts the type byte, so 0 cannot occur in a valid frame.
  if (length < 1) return Error::New("invalid frame size: less than 1");
  if (length > MaxFrameSize) {
    return Error::New(text::Format("frame size %u exceeds max allowed %u", length, MaxFrameSize));
  }
  Frame f;
  f.type = header[4];
  const std::size_t want = length - 1;
  // The buffer grows with the bytes that actually arrive, so a peer that
  // announces 64 MiB and sends nothing costs nothing.
  constexpr std::size_t kStep = 1 << 20;
  std::size_t got = 0;
  while (got < want) {
    const std::size_t n = std::min(kStep, want - got);
    f.payload.resize(got + n);
    if (auto s = ReadFull(r, f.payload.data() + got, n); !s) {
      // EOF after part of the payload becomes ErrUnexpectedEOF; EOF before the first payload byte
      // is returned as the stream reported it.
      if (got > 0 && s.error().Is(ErrEOF)) return ErrUnexpectedEOF;
      return s.error();
    }
    got += n;
  }
  return f;
}

Status WriteJSONValue(Stream& w, std::uint8_t type, const json::Value& record) {
  std::string payload;
  try {
    // Compact may throw; the exception becomes an error instead of leaving this function.
    payload = json::Compact(record);
  } catch (const std::exception& e) {
    return Error::Wrap("failed to marshal JSON: ", Error::New(e.what()));
  }
  return WriteFrame(w, type, payload);
}

Result<json::Value> DecodeFramePayload(const Frame& f, std::uint8_t expected_type) {
  // Checked before the type match, so an error frame wins over any expected type; an unreadable
  // payload yields "remote error: " with nothing after it.
  if (f.type == MsgError) {
    // A remote error whose text cannot be read still ends the exchange.
    ErrorMessage em;
    if (auto v = json::Parse(f.payload)) (void)FromJSON(*v, &em);
    return Error::New("remote error: " + em.Message);
  }
  if (f.type != expected_type) {
    // The text shows both types as two hex digits, for example 0x05 against expected 0x03.
    return Error::New(text::Format("unexpected message type 0x%02x, expected 0x%02x",
                                   unsigned{f.type}, unsigned{expected_type}));
  }
  auto v = json::Parse(f.payload);
  if (!v) return Error::Wrap("failed to unmarshal JSON: ", v.error());
  return v;
}

// ---------------------------------------------------------------------------
// Proof, paths and hashing.

std::string ComputeAuthProof(std::string_view password, std::string_view client_name) {
  std::string message(client_name);
  message.append(AuthProofTag);
  // HMAC-SHA256 keyed with the password over client_name followed by AuthProofTag, as 64 lowercase
  // hex characters.
  return crypto::HexLower(crypto::HmacSha256(password, message));
}

std::string NormalizePath(std::string_view path) {
  // After cleaning and turning separators into "/", a leading "./" and then one leading "/" are
  // cut, so a rooted "/x/y" ends as "x/y".
  std::string p = winpath::ToSlash(winpath::Clean(path));
  if (p.size() >= 2 && p[0] == '.' && p[1] == '/') p.erase(0, 2);
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  return p;
}

bool IsPathSafe(std::string_view rel_path) {
  // A NUL would cut the path short at the system call and make it name
  // something else than what was checked.
  if (rel_path.find('\0') != std::string_view::npos) return false;
  // The checks below run on a copy with surrounding white space trimmed.
  const std::string t = text::TrimSpace(rel_path);
  if (t.empty() || t == "." || t == "..") return false;
  // A leading separator of either style is refused, whatever the platform.
  if (t[0] == '/' || t[0] == '\\') return false;
  // Anything winpath reports a volume name for is refused.
  if (!winpath::VolumeName(t).empty()) return false;
  if (winpath::IsAbs(t)) return false;
  const std::string n = NormalizePath(t);
  if (n.empty() || n == "." || n == "..") return false;
  // Only a whole ".." component is refused, at the start, the middle or the end; a name such as
  // "..notes" passes.
  if (n.starts_with("../") || n.find("/../") != std::string::npos || n.ends_with("/..")) {
    return false;
  }
  // A second character ':' refuses drive-style forms such as "c:x" on every platform.
  if (n.size() >= 2 && n[1] == ':') return false;
  return true;
}

namespace {
// True when the first component of a relative path (platform form) is "..".
bool ClimbsOut(std::string_view rel) {
  if (!rel.starts_with("..")) return false;
  // True for "..", "../x" and, on Windows, "..\x"; false for "..notes".
  return rel.size() == 2 || rel[2] == kLocalSeparator || rel[2] == '/';
}
}  // namespace

Result<std::string> ResolveSafePath(std::string_view base, std::string_view rel_path) {
  if (!IsPathSafe(rel_path)) {
    return Error::New("unsafe relative path detected: " + text::Quote(rel_path));
  }
  // A relative base is resolved against the current directory first.
  auto abs_base = AbsolutePath(base);
  if (!abs_base) return abs_base.error();
  // JoinLocal cleans the joined path, so the RelLocal check below judges where the path really
  // ends up, not how it was written.
  const std::string joined = JoinLocal(*abs_base, NormalizePath(rel_path));
  auto rel = RelLocal(*abs_base, joined);
  // Only a ".." component leaves the base: "..notes" is a name like any other.
  if (!rel || ClimbsOut(*rel)) {
    return Error::New("path escapes target directory: " + text::Quote(rel_path));
  }
  // The caller gets the joined path in the platform's form, absolute under the absolute base.
  return joined;
}

Result<std::string> HashFile(const std::string& path) {
  auto f = LocalFile::Open(path);
  if (!f) return f.error();
  crypto::Sha256 h;
  // One 256 KiB buffer is reused for every read.
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    h.Update(buf.data(), *n);
  }
  // Lowercase hex SHA-256 of the whole content; an empty file hashes as empty input.
  return crypto::HexLower(h.Final());
}

}  // namespace nimbrel::protocol
