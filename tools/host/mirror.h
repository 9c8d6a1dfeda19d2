// The mirror planner: checks a client's manifest, compares it with the
// target folder's listing and decides what to ask for, what to delete and
// what to create.
//
// A manifest file whose size and modification time equal those of a regular
// file at the same path in the target is up to date; every other one is
// wanted. Target entries the manifest does not list are deleted: files,
// links and other non-directories one by one, directories deepest first. A
// non-directory standing where the manifest needs a directory, and a
// directory standing where it needs a file, are deleted as well; a file that
// can only be put in place after such a deletion is "deferred": received
// into the root and moved into place once the push has finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "protocol/protocol.h"
#include "target_fs.h"

namespace nimbrel::host {

struct MirrorLimits {
  std::size_t max_entries = 1'000'000;  // files plus directories in a manifest
  std::size_t max_path_bytes = 4096;     // one relative path
  std::size_t max_depth = 256;           // components in one relative path
  std::size_t max_target_entries = 5'000'000;
};

// A manifest that passed every check: paths safe, in protocol form, within
// the limits, none listed twice, no path both a file and a directory.
struct CheckedManifest {
  std::vector<protocol::FileEntry> files;  // manifest order
  std::vector<std::string> dirs;           // listed and implied, parents first
};

// Refuses anything a well-behaved client would not send; the error text is
// what the client sees in its "remote error".
Result<CheckedManifest> CheckManifest(protocol::ManifestMessage manifest, const MirrorLimits& limits);

// True for a relative path this Host accepts: IsPathSafe, already in
// protocol form, no empty, "." or ".." component, within the limits.
Status CheckRelPath(const std::string& rel, const MirrorLimits& limits);

struct WantedFile {
  std::int64_t size = 0;  // from the manifest
  bool existed = false;   // a regular file was there: an update, not a creation
  bool deferred = false;  // needs a deletion before it can be put in place
};

struct MirrorPlan {
  protocol::SyncPlanResponse response;  // what the client gets
  std::unordered_map<std::string, WantedFile> wanted;  // by path
  // The same lists the response carries, in the order they are applied.
  std::vector<std::string> files_to_delete;  // non-directories
  std::vector<std::string> dirs_to_delete;   // deepest first
  std::vector<std::string> dirs_to_create;   // parents first
};

MirrorPlan ComputePlan(const CheckedManifest& manifest, const std::vector<TargetEntry>& listing);

}  // namespace nimbrel::host
