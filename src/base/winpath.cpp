#include "base/winpath.h"

#include <algorithm>

#include "base/unicode_fold.h"

namespace nimbrel::winpath {
namespace {

constexpr char kSep = '\\';

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `s` begins with `prefix`, ignoring ASCII case and treating both
// separators alike; a longer `s` must continue with a separator.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (IsSeparator(prefix[i])) {
      if (!IsSeparator(s[i])) return false;
    } else if (AsciiUpper(prefix[i]) != AsciiUpper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsSeparator(s[prefix.size()]);
}

// Length of the "host\share" part of a UNC path that starts at `prefix_len`.
std::size_t UncLen(std::string_view path, std::size_t prefix_len) {
  int count = 0;
  for (std::size_t i = prefix_len; i < path.size(); ++i) {
    if (IsSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// Length of the volume name that leads `path`:
//   "C:"                     a drive letter (any byte before the colon)
//   "\\.\UNC\host\share"     a device path to a UNC share
//   "\\.\X", "\\?\X", "\??\X" a device path and its first component
//   "\\host\share"           a UNC path
std::size_t VolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !IsSeparator(path[0])) return 0;
  if (HasPrefixFold(path, "\\\\.\\UNC")) return UncLen(path, 8);
  if (HasPrefixFold(path, "\\\\.") || HasPrefixFold(path, "\\\\?") ||
      HasPrefixFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    const std::string_view rest = path.substr(4);
    const auto sep = std::find_if(rest.begin(), rest.end(), IsSeparator);
    if (sep == rest.end()) return path.size();
    return 4 + static_cast<std::size_t>(sep - rest.begin());
  }
  if (path.size() >= 2 && IsSeparator(path[1])) return UncLen(path, 2);
  return 0;
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string FromSlash(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string ToSlash(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string VolumeName(std::string_view path) {
  return FromSlash(path.substr(0, VolumeNameLen(path)));
}

std::string Clean(std::string_view original) {
  const std::size_t vol_len = VolumeNameLen(original);
  const std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    if (vol_len > 1 && IsSeparator(original[0]) && IsSeparator(original[1])) {
      return FromSlash(original);  // a UNC or device volume alone
    }
    return std::string(original) + ".";
  }
  const bool rooted = IsSeparator(path[0]);
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // Whether the output ever differed from the input at the same position;
  // only changed paths get the guard prefixes below.
  bool changed = false;
  const auto put = [&](char c) {
    if (!changed && (out.size() >= n || path[out.size()] != c)) changed = true;
    out += c;
  };
  // `dotdot` is where ".." must stop: after the root, or after a leading run
  // of ".." elements that cannot be resolved.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    put(kSep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;  // "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) put(kSep);
        put('.');
        put('.');
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) put(kSep);
      for (; r < n && !IsSeparator(path[r]); ++r) put(path[r]);
    }
  }
  if (out.empty()) put('.');

  // Cleaning must not turn a relative path into one that Windows reads as
  // a drive or a device: "a\..\c:" would become the drive "c:" and
  // "\a\..\??\c:\x" the device path "\??\c:\x".
  if (vol_len == 0 && changed) {
    const auto first_sep = std::find_if(out.begin(), out.end(), IsSeparator);
    if (std::find(out.begin(), first_sep, ':') != first_sep) {
      out.insert(0, ".\\");
    } else if (out.size() >= 3 && IsSeparator(out[0]) && out[1] == '?' && out[2] == '?') {
      out.insert(0, "\\.");
    }
  }
  return FromSlash(original.substr(0, vol_len)) + FromSlash(out);
}

bool IsAbs(std::string_view path) {
  const std::size_t l = VolumeNameLen(path);
  if (l == 0) return false;
  if (IsSeparator(path[0]) && IsSeparator(path[1])) return true;
  const std::string_view rest = path.substr(l);
  return !rest.empty() && IsSeparator(rest[0]);
}

std::string Join(std::string_view a, std::string_view b) {
  std::string out;
  char last = 0;
  for (std::string_view e : {a, b}) {
    if (out.empty()) {
      // the first non-empty element goes in unchanged
    } else if (IsSeparator(last)) {
      // Leading separators of the next element would turn "\" + "\x" into
      // the UNC-looking "\\x".
      while (!e.empty() && IsSeparator(e.front())) e.remove_prefix(1);
      // "\" followed by "??" must not become the device prefix "\??\".
      if (out.size() == 1 && HasPrefixFold(e, "??")) out += ".\\";
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive's current directory: "C:f".
    } else {
      out += kSep;
      last = kSep;
    }
    if (!e.empty()) {
      out += e;
      last = e.back();
    }
  }
  if (out.empty()) return "";
  return Clean(out);
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  const std::string base_vol = VolumeName(base_path);
  const std::string targ_vol = VolumeName(target_path);
  std::string base = Clean(base_path);
  std::string targ = Clean(target_path);
  if (text::EqualFoldSimple(targ, base)) return std::string(".");
  base.erase(0, base_vol.size());
  targ.erase(0, targ_vol.size());
  if (base == ".") {
    base.clear();
  } else if (base.empty() && VolumeNameLen(base_vol) > 2) {
    base = std::string(1, kSep);  // "\\host\share" counts as its own root
  }
  const auto cannot = [&] {
    return Error::New("Rel: can't make " + std::string(target_path) + " relative to " +
                      std::string(base_path));
  };
  const bool base_rooted = !base.empty() && base[0] == kSep;
  const bool targ_rooted = !targ.empty() && targ[0] == kSep;
  if (base_rooted != targ_rooted || !text::EqualFoldSimple(base_vol, targ_vol)) return cannot();

  // Move base[b0:bi] and targ[t0:ti] to the first elements that differ.
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != kSep) ++bi;
    while (ti < tl && targ[ti] != kSep) ++ti;
    if (!text::EqualFoldSimple(std::string_view(targ).substr(t0, ti - t0),
                               std::string_view(base).substr(b0, bi - b0))) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of base remain: go up past each of them before going down.
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), kSep);
    std::string out = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) out += "\\..";
    if (t0 != tl) {
      out += kSep;
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLen(path));
  const auto last = std::find_if(path.rbegin(), path.rend(), IsSeparator);
  if (last != path.rend()) path = path.substr(static_cast<std::size_t>(path.rend() - last));
  if (path.empty()) return std::string(1, kSep);
  return std::string(path);
}

}  // namespace nimbrel::winpath
