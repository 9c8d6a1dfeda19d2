// POSIX-only helpers shared by the file layers of the protocol and the sync
// engine. Included only by *_posix.cpp files.
#pragma once

#ifdef _WIN32
#error "POSIX only"
#endif

#include <sys/stat.h>

#include <string>

#include "base/result.h"
#include "protocol/localfile.h"

namespace nimbrel::protocol::posixfs {

// "<op> <path>: <strerror text>", the form every file error takes.
Error OsError(const char* op, const std::string& path, int err);

// The kind, size and modification time that `st` describes.
FileStatus ToStatus(const struct stat& st);

}  // namespace nimbrel::protocol::posixfs
