// Path rules on arbitrary text: a path that IsPathSafe accepts and
// ResolveSafePath resolves must land strictly below the base folder, and
// the protocol form of a safe path must be its own protocol form. (Unsafe
// paths need not be: a UNC name loses one leading slash per pass.)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/localfile.h"
#include "protocol/protocol.h"

using namespace nimbrel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string rel(reinterpret_cast<const char*>(data), size);
  const bool safe = IsPathSafe(rel);
  const std::string n = NormalizePath(rel);
  if (safe && NormalizePath(n) != n) std::abort();
  auto r = ResolveSafePath("/base/dir", rel);
  if (!safe && r) std::abort();
  if (r) {
    const std::string prefix = std::string("/base/dir") + kLocalSeparator;
    if (!r->starts_with(prefix) || r->size() == prefix.size()) std::abort();
    if (r->find("/../") != std::string::npos || r->ends_with("/..")) std::abort();
  }
  return 0;
}
