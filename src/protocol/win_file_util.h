// Windows-only helpers shared by the file layers of the protocol and the
// sync engine: owned handles, long-path conversion, error texts, time and
// reparse-point classification. Included only by *_win.cpp files.
#pragma once

#ifndef _WIN32
#error "Windows only"
#endif

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/win/handles.h"
#include "protocol/localfile.h"

namespace nimbrel::protocol::win {

// The owned handles of base, under the names this layer uses.
using ::nimbrel::win::UniqueFindHandle;
using ::nimbrel::win::UniqueWinHandle;

// The system's text for an error code, without the trailing line break.
std::string ErrorText(DWORD code);
// "<op> <path>: <system text>", the form every file error takes.
Error OsError(std::string_view op, std::string_view path, DWORD code);

// An absolute, clean path in the "\\?\" form that lifts the 260-character
// limit ("\\?\C:\x", "\\?\UNC\server\share\x"), as UTF-16.
Result<std::wstring> LongPath(std::string_view abs_path);

// FILETIME (100 ns since 1601) to nanoseconds since 1970.
std::int64_t FileTimeToUnixNs(const FILETIME& ft);

// How an entry with these attributes and reparse tag is treated: symbolic
// links, junctions and every other name-surrogate reparse point are links;
// other reparse points (cloud placeholders, deduplicated or compressed
// files) are what their directory bit says.
FileKind Classify(DWORD attributes, DWORD reparse_tag);

// The identity (volume serial number and file index) of what `path` names,
// following links; the same directory reached twice has the same identity.
struct FileIdentity {
  DWORD volume = 0;
  std::uint64_t index = 0;
  bool operator<(const FileIdentity& o) const {
    return volume != o.volume ? volume < o.volume : index < o.index;
  }
};
Result<FileIdentity> IdentityOf(const std::string& path);

}  // namespace nimbrel::protocol::win
