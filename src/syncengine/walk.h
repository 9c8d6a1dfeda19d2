// The directory walk under the manifest builder: platform code in
// walk_posix.cpp and walk_win.cpp.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "protocol/localfile.h"

namespace nimbrel::syncengine {

// Called for every entry below the root with its relative path ("/"
// between components, names as the file system spells them) and its status
// as the directory listing reports it (links are Link, never followed). A
// failure stops the walk and is returned.
using WalkVisitor = std::function<Status(const std::string& rel_path,
                                         const protocol::FileStatus& status)>;

// Walks the tree under `root` (absolute, clean; the root itself may be a
// link and is entered at its target): depth first, each directory's entries
// read completely and visited in ascending byte order of their names, a
// directory's subtree right after the directory. The root is not visited.
// A directory that cannot be listed, or an entry that cannot be queried,
// stops the walk with the platform's error.
Status WalkTree(const std::string& root, const WalkVisitor& visit);

}  // namespace nimbrel::syncengine
