// File operations the configuration store needs, with the platform's own
// path rules and error texts. Paths are UTF-8.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel::config::detail {

// The whole file. `*notFound` is set when the platform reports that the file
// (or a folder on its path) does not exist; the result is then an error too.
Result<std::string> ReadWholeFile(std::string_view path, bool* notFound);

// The folder part of `path` under the platform's rules; "." when the path
// names no folder.
std::string DirName(std::string_view path);

// Creates `dir` and any missing parents (0755 where modes apply). Failures
// are left for the following write to report.
void MakeDirs(std::string_view dir);

// Writes `bytes` to a new temporary file beside `path`, flushes it to disk
// and moves it over `path` in one step. On failure the temporary file is
// removed and `path` is untouched.
Status ReplaceFileAtomically(std::string_view path, std::string_view bytes);

// Broken-down local time; false when the platform cannot convert.
bool ToLocalTime(std::time_t t, std::tm* out);

}  // namespace nimbrel::config::detail
