// The local folder engine: scanning the source folder into a manifest, and
// streaming one file to the Host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stream.h"
#include "protocol/protocol.h"

namespace nimbrel::syncengine {

// Suffix of the system's temporary files; entries ending in it are not listed.
inline constexpr std::string_view kTempSuffix = ".nimbrl.tmp";

// Called with the number of regular files counted so far and the relative
// path of the file just counted, on every 100th file.
using ManifestProgress = std::function<void(std::int64_t count, const std::string& rel_path)>;

// Scans `source_folder` (absolute or relative to the current directory):
// every regular file and every directory below it, depth first in byte order
// of names, links never followed. A source folder that is itself a link is
// scanned at its target. Any unreadable part fails the whole scan.
Result<protocol::ManifestMessage> BuildManifest(std::string_view source_folder,
                                                const ManifestProgress& progress = {});

// Called after every successful content write with the bytes of this file
// sent so far and the file's size.
using StreamProgress = std::function<void(std::int64_t sent, std::int64_t size)>;

// Up to this size a file is read once into memory, hashed and sent from
// there; larger files are hashed on a first read and checked on the second.
inline constexpr std::int64_t kInMemoryFileLimit = 4 * 1024 * 1024;

// Sends the file `rel_path` (as the Host's plan gave it) below `source_folder`:
// a MsgFileHeader frame, then exactly the header's `size` raw bytes, which are
// the bytes the header's hash was computed from. The path must pass the path
// rules and may not lead through a link. A file that changes while it is
// being sent fails with an error naming it; failures before the header leave
// the stream untouched. The acknowledgement is not read here.
Status StreamFile(std::string_view source_folder, std::string_view rel_path, Stream& out,
                  const StreamProgress& progress = {});

}  // namespace nimbrel::syncengine
