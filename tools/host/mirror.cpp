/*
 * Checks a client's manifest against limits and path rules, and turns a checked manifest plus the
 * target listing into a mirror plan. CheckRelPath validates one path. CheckManifest applies it to
 * every file and listed directory, adds every ancestor as an implied directory, rejects paths that
 * are both, and sorts directories parents first. ComputePlan expects that CheckedManifest: it
 * relies on the directory list being complete, sorted and disjoint from the files. Its indexes are
 * string_views into the listing and the manifest, used only during the call.
 */
#include "mirror.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "base/text.h"

namespace nimbrel::host {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Every proper ancestor of `rel` ("a/b/c" -> "a", "a/b").
template <class F>
void forEachAncestor(const std::string& rel, F f) {
  // i steps through slash positions, so a path with no slash yields nothing.
  for (std::size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1)) {
    f(rel.substr(0, i));
  }
}

}  // namespace

// Checks run in order: total length, IsPathSafe, protocol form, then each component.
Status CheckRelPath(const std::string& rel, const MirrorLimits& limits) {
  if (rel.size() > limits.max_path_bytes) {
    return Error::New(text::Format("path of %zu bytes is longer than the limit of %zu bytes",
                                   rel.size(), limits.max_path_bytes));
  }
  if (!protocol::IsPathSafe(rel)) {
    return Error::New("unsafe relative path detected: " + text::Quote(rel));
  }
  if (protocol::NormalizePath(rel) != rel) {
    return Error::New("path " + text::Quote(rel) + " is not in protocol form");
  }
  // Components are split on '/', so "a//b" yields an empty name and is refused. Depth counts
  // components: "a/b/c" is 3 and fails only when max_depth is below 3.
  std::size_t depth = 0;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    std::string_view name = std::string_view(rel).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    // NormalizePath already removes these; checked again because the file
    // layer relies on it.
    if (name.empty() || name == "." || name == "..") {
      return Error::New("unsafe relative path detected: " + text::Quote(rel));
    }
    if (name.size() > 255) {
      return Error::New("path " + text::Quote(rel) + " has a name longer than 255 bytes");
    }
    if (++depth > limits.max_depth) {
      return Error::New(text::Format("path %s is nested deeper than %zu levels",
                                     text::Quote(rel).c_str(), limits.max_depth));
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return Ok;
}

Result<CheckedManifest> CheckManifest(protocol::ManifestMessage manifest, const MirrorLimits& limits) {
  // The count is checked before any path work, against files and directories together.
  if (manifest.Files.size() + manifest.Directories.size() > limits.max_entries) {
    return Error::New(text::Format("manifest lists more than %zu entries", limits.max_entries));
  }
  CheckedManifest out;
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> dirs;
  files.reserve(manifest.Files.size());
  for (const auto& f : manifest.Files) {
    if (auto s = CheckRelPath(f.RelPath, limits); !s) return s.error();
    if (f.Size < 0) {
      return Error::New(text::Format("file %s has a negative size", text::Quote(f.RelPath).c_str()));
    }
    if (endsWith(f.RelPath, kTempSuffix)) {
      return Error::New("file " + text::Quote(f.RelPath) + " uses the reserved suffix " +
                        std::string(kTempSuffix));
    }
    if (!files.insert(f.RelPath).second) {
      return Error::New("file " + text::Quote(f.RelPath) + " is listed twice");
    }
  }
  for (const auto& d : manifest.Directories) {
    if (auto s = CheckRelPath(d, limits); !s) return s.error();
    // A directory listed twice is silently merged, unlike a file listed twice.
    dirs.insert(d);
  }
  // Parents of every listed entry are directories too.
  std::vector<std::string> implied;
  // Ancestors are gathered into a separate vector because inserting into dirs while iterating over
  // it is not allowed.
  for (const auto& f : manifest.Files) forEachAncestor(f.RelPath, [&](std::string p) { implied.push_back(std::move(p)); });
  for (const auto& d : dirs) forEachAncestor(d, [&](std::string p) { implied.push_back(std::move(p)); });
  for (auto& p : implied) dirs.insert(std::move(p));
  // Files "a" and "a/b" make "a" an implied directory, so the manifest is refused here.
  for (const auto& d : dirs) {
    if (files.count(d) != 0) {
      return Error::New("path " + text::Quote(d) + " is listed both as a file and as a directory");
    }
  }
  out.files = std::move(manifest.Files);
  out.dirs.assign(dirs.begin(), dirs.end());
  // A parent is a prefix of its children, so plain byte order puts it first.
  std::sort(out.dirs.begin(), out.dirs.end());
  return out;
}

MirrorPlan ComputePlan(const CheckedManifest& manifest, const std::vector<TargetEntry>& listing) {
  std::unordered_map<std::string_view, const TargetEntry*> target;
  target.reserve(listing.size());
  for (const auto& e : listing) target.emplace(e.path, &e);
  std::unordered_set<std::string_view> dirs(manifest.dirs.begin(), manifest.dirs.end());
  std::unordered_set<std::string_view> files;
  files.reserve(manifest.files.size());
  for (const auto& f : manifest.files) files.insert(f.RelPath);

  MirrorPlan plan;
  // Files and dirs are disjoint, so a target directory at a manifest file path is deleted, and so
  // is a non-directory at a manifest directory path.
  for (const auto& e : listing) {
    if (e.kind == EntryKind::Dir) {
      if (dirs.count(e.path) == 0) plan.dirs_to_delete.push_back(e.path);
    } else if (files.count(e.path) == 0) {
      plan.files_to_delete.push_back(e.path);
    }
  }
  // Children sort after their parents; reversed, they come first.
  std::sort(plan.dirs_to_delete.rbegin(), plan.dirs_to_delete.rend());

  auto& r = plan.response;
  for (const auto& f : manifest.files) {
    auto it = target.find(f.RelPath);
    const TargetEntry* t = it == target.end() ? nullptr : it->second;
    // Only a regular file with the same size and mtime counts as up to date; a link or directory
    // with matching numbers is still wanted.
    if (t != nullptr && t->kind == EntryKind::File && t->size == f.Size && t->mod_time == f.ModTime) {
      ++r.UpToDateCount;
      continue;
    }
    WantedFile w;
    w.size = f.Size;
    w.existed = t != nullptr && t->kind == EntryKind::File;
    // Deferred when a directory stands at the file's path or a non-directory stands at any
    // ancestor: target file "a" with manifest "a/b.txt".
    w.deferred = t != nullptr && t->kind == EntryKind::Dir;
    forEachAncestor(f.RelPath, [&](const std::string& p) {
      auto a = target.find(p);
      if (a != target.end() && a->second->kind != EntryKind::Dir) w.deferred = true;
    });
    plan.wanted.emplace(f.RelPath, w);
    r.FilesToDownload.push_back(f.RelPath);
    // Saturating: sizes come from the client and may be absurd.
    r.TotalBytesNeed = f.Size > INT64_MAX - r.TotalBytesNeed ? INT64_MAX : r.TotalBytesNeed + f.Size;
  }
  for (const auto& d : manifest.dirs) {
    auto it = target.find(d);
    // Created when absent, or when a non-directory stands there, which files_to_delete removes
    // first.
    if (it == target.end() || it->second->kind != EntryKind::Dir) plan.dirs_to_create.push_back(d);
  }
  // The response carries copies of the plan's own lists, so client and Host see the same order.
  r.FilesToDelete = plan.files_to_delete;
  r.DirsToDelete = plan.dirs_to_delete;
  r.DirsToCreate = plan.dirs_to_create;
  return plan;
}

}  // namespace nimbrel::host
