// Windows path rules as portable code: "/" and "\" both separate, a volume
// name ("C:", "\\server\share") leads a path. These are the rules the sync
// protocol uses for relative paths on every platform; local files use the
// platform's own rules (std::filesystem).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel::winpath {

bool IsSeparator(char c);

// The leading volume name: "C:" for "C:\x", "\\server\share" for a UNC
// path, "" otherwise.
std::string VolumeName(std::string_view path);

// Lexical cleaning: separators become "\", repeated separators collapse,
// "." components go, ".." removes the component before it when there is one
// (and is dropped right after a root), a trailing separator goes, an empty
// path becomes "."; the volume name stays in front.
std::string Clean(std::string_view path);

// Absolute under Windows rules: a drive and a separator ("C:\"), or a UNC
// path. "\x" and "C:x" are not absolute.
bool IsAbs(std::string_view path);

// Joins non-empty elements with "\" and cleans the result ("" when all are
// empty).
std::string Join(std::string_view a, std::string_view b);

// The lexical relative path from `base` to `target`, both cleaned first;
// fails when one is absolute and the other not, when the volumes differ, or
// when `base` holds ".." components that `target` does not.
Result<std::string> Rel(std::string_view base, std::string_view target);

// Last element (trailing separators removed, volume ignored); "." for an
// empty path, "\" for a path of separators only.
std::string Base(std::string_view path);

// Replaces every "/" with "\" (FromSlash) or every "\" with "/" (ToSlash).
std::string FromSlash(std::string_view path);
std::string ToSlash(std::string_view path);

}  // namespace nimbrel::winpath
