/*
 * Provides the Windows directory walk. Each directory is listed with FindFirstFileExW and
 * FindNextFileW, names are converted to UTF-8, and each entry is classified from its attributes
 * and reparse tag. Entries are sorted by byte order, each is visited, and then directories are
 * descended into. A set of file identities, seeded with the root, makes sure each directory is
 * entered at most once.
 */
#include <windows.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/text.h"
#include "base/winpath.h"
#include "protocol/win_file_util.h"
#include "syncengine/walk.h"

namespace nimbrel::syncengine {
namespace {

using protocol::FileKind;
using protocol::FileStatus;
namespace win = protocol::win;

struct Entry {
  std::string name;
  FileStatus status;
};

Result<std::vector<Entry>> ListDir(const std::string& path) {
  std::string pattern = path;
  // A path that already ends in a backslash, such as a drive root "C:\", gets no second one.
  if (!pattern.empty() && pattern.back() != '\\') pattern += '\\';
  pattern += '*';
  auto w = win::LongPath(pattern);
  if (!w) return w.error();
  WIN32_FIND_DATAW fd{};
  win::UniqueFindHandle find(::FindFirstFileExW(w->c_str(), FindExInfoBasic, &fd,
                                                FindExSearchNameMatch, nullptr,
                                                FIND_FIRST_EX_LARGE_FETCH));
  std::vector<Entry> entries;
  if (!find) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return entries;  // a drive root with nothing on it
    return win::OsError("open", path, err);
  }
  for (;;) {
    const std::wstring_view wname(fd.cFileName);
    if (wname != L"." && wname != L"..") {
      Entry e;
      e.name = text::Utf16ToUtf8(
          std::u16string_view(reinterpret_cast<const char16_t*>(wname.data()), wname.size()));
      // dwReserved0 holds the reparse tag only when the reparse attribute is set; otherwise the
      // tag passed is 0.
      const DWORD tag =
          (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
      e.status.kind = win::Classify(fd.dwFileAttributes, tag);
      // The two 32-bit halves are combined; for example, high 1 and low 0 give 4 GiB.
      e.status.size = static_cast<std::int64_t>(
          (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
      e.status.mod_time = win::FileTimeToUnixNs(fd.ftLastWriteTime);
      entries.push_back(std::move(e));
    }
    if (!::FindNextFileW(find.get(), &fd)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return win::OsError("readdir", path, err);
    }
  }
  // Sorting happens after UTF-8 conversion, so the order is the byte order of UTF-8 names, as the
  // walk contract requires.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// `seen` holds the identity of every directory entered, so a directory that
// some reparse point makes reachable twice is walked once. (Links are never
// entered at all; this guards the other kinds.)
Status WalkDir(const std::string& path, const std::string& rel_prefix, const WalkVisitor& visit,
               std::set<win::FileIdentity>& seen) {
  auto entries = ListDir(path);
  if (!entries) return entries.error();
  for (const Entry& e : *entries) {
    const std::string child = winpath::Join(path, e.name);
    const std::string rel = rel_prefix.empty() ? e.name : rel_prefix + "/" + e.name;
    // The visitor sees a directory before its identity is checked, so a directory reached a second
    // time is still reported, just not entered again.
    if (auto s = visit(rel, e.status); !s) return s;
    if (e.status.kind != FileKind::Directory) continue;
    auto id = win::IdentityOf(child);
    if (!id) return id.error();
    // The set's insert reports false for an identity already present, and that subtree is skipped
    // without error.
    if (!seen.insert(*id).second) continue;
    if (auto s = WalkDir(child, rel, visit, seen); !s) return s;
  }
  return Ok;
}

}  // namespace

Status WalkTree(const std::string& root, const WalkVisitor& visit) {
  std::set<win::FileIdentity> seen;
  // Listing "root\*" enters a root that is itself a link at its target.
  auto id = win::IdentityOf(root);
  if (!id) return id.error();
  // The root is seeded so that an entry leading back to it is not walked again.
  seen.insert(*id);
  return WalkDir(root, "", visit, seen);
}

}  // namespace nimbrel::syncengine
