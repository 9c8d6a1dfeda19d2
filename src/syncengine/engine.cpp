/*
 * Turns the source folder into a manifest and sends single files from it. BuildManifest resolves
 * the folder, requires a directory, and collects directories and regular files from WalkTree while
 * summing their sizes. StreamFile opens one file below the folder without following links and
 * sends a header with the SHA-256 of its content, then the content itself. A file of up to
 * kInMemoryFileLimit bytes is read once into memory; a larger one is read twice, and both reads
 * must produce the same bytes. Any change in size or content during sending fails the file through
 * Changed.
 */
#include "syncengine/engine.h"

#include <algorithm>

#include "base/text.h"
#include "crypto/crypto.h"
#include "protocol/localfile.h"
#include "syncengine/walk.h"

namespace nimbrel::syncengine {

using protocol::FileKind;
using protocol::FileStatus;

Result<protocol::ManifestMessage> BuildManifest(std::string_view source_folder,
                                                const ManifestProgress& progress) {
  auto root = protocol::AbsolutePath(source_folder);
  if (!root) return Error::Wrap("invalid source folder path: ", root.error());
  auto st = protocol::StatPath(*root, /*follow_links=*/true);
  if (!st) return Error::Wrap("source folder does not exist: ", st.error());
  if (st->kind != FileKind::Directory) {
    return Error::New("source path is not a directory: " + *root);
  }

  protocol::ManifestMessage m;
  std::int64_t count = 0;
  auto walked = WalkTree(*root, [&](const std::string& raw_rel, const FileStatus& fs) -> Status {
    // The path is normalized before the checks below, so the temp-suffix test sees the normalized
    // form.
    const std::string rel = protocol::NormalizePath(raw_rel);
    // A skipped directory is still walked: only its own entry is left out.
    if (rel.empty() || rel == "." || rel.ends_with(kTempSuffix)) return Ok;
    // Links and Other entries fall through both branches and so are left out of the manifest.
    if (fs.kind == FileKind::Directory) {
      m.Directories.push_back(rel);
    } else if (fs.kind == FileKind::Regular) {
      ++count;
      // The callback fires on the 100th, 200th and later files, so a folder with 99 files never
      // reports.
      if (progress && count % 100 == 0) progress(count, rel);
      // The hash field stays empty here; a file is hashed only when StreamFile sends it.
      m.Files.push_back(protocol::FileEntry{rel, fs.size, fs.mod_time, ""});
      m.TotalBytes += fs.size;
    }
    return Ok;
  });
  if (!walked) return Error::Wrap("failed scanning folder: ", walked.error());
  return m;
}

namespace {

// Each network write in both paths of StreamFile is at most this size.
constexpr std::size_t kBlock = 64 * 1024;

Error Changed(std::string_view rel_path, const std::string& how) {
  return Error::New("file " + text::Quote(rel_path) + " changed while being sent: " + how);
}

Status SendHeader(Stream& out, std::string_view rel_path, const FileStatus& st,
                  const std::string& hash) {
  protocol::FileHeaderMessage h{std::string(rel_path), st.size, st.mod_time, hash};
  if (auto s = protocol::WriteJSON(out, protocol::MsgFileHeader, h); !s) {
    return Error::Wrap("failed to send file header: ", s.error());
  }
  return Ok;
}

// Reads until `n` bytes have arrived or the file ends; returns the count.
Result<std::size_t> ReadUpTo(protocol::LocalFile& f, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = f.Read(buf + got, n - got);
    if (!r) return r.error();
    // A zero-byte read ends the loop, so a short return means the file ended early, not that an
    // error occurred.
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

}  // namespace

Status StreamFile(std::string_view source_folder, std::string_view rel_path, Stream& out,
                  const StreamProgress& progress) {
  auto base = protocol::AbsolutePath(source_folder);
  if (!base) return base.error();
  auto resolved = protocol::ResolveSafePath(*base, rel_path);
  if (!resolved) return resolved.error();
  // The resolved path is turned back into a path relative to base, which is the form OpenBeneath
  // takes.
  auto below = protocol::RelLocal(*base, *resolved);
  if (!below) return below.error();
  // Opened without following links below the source folder: a link there
  // could otherwise hand out a file from anywhere.
  auto file = protocol::LocalFile::OpenBeneath(*base, *below);
  if (!file) return file.error();
  auto st = file->Stat();
  if (!st) return st.error();
  const std::int64_t size = st->size;

  // A file of exactly 4 MiB still takes this path.
  if (size <= kInMemoryFileLimit) {
    // Read once (one byte more than expected, to notice growth), hash and
    // send the very same bytes.
    std::string data(static_cast<std::size_t>(size) + 1, '\0');
    // For example, with size 10 the buffer holds 11 bytes: 11 read means growth, 10 is correct,
    // fewer means the file shrank. For size 0, a one-byte buffer detects any content that
    // appeared.
    auto got = ReadUpTo(*file, data.data(), data.size());
    if (!got) return got.error();
    if (static_cast<std::int64_t>(*got) > size) {
      return Changed(rel_path, text::Format("it grew beyond %lld bytes", static_cast<long long>(size)));
    }
    if (static_cast<std::int64_t>(*got) < size) {
      return Changed(rel_path, text::Format("it ended after %llu of %lld bytes",
                                            static_cast<unsigned long long>(*got),
                                            static_cast<long long>(size)));
    }
    // This drops the spare byte, so the hash covers exactly `size` bytes.
    data.resize(*got);
    const std::string hash = crypto::HexLower(crypto::Sha256Of(data));
    if (auto s = SendHeader(out, rel_path, *st, hash); !s) return s;
    std::size_t sent = 0;
    while (sent < data.size()) {
      const std::size_t n = std::min(kBlock, data.size() - sent);
      if (auto s = out.Write(data.data() + sent, n); !s) {
        return Error::Wrap("network write error: ", s.error());
      }
      sent += n;
      if (progress) progress(static_cast<std::int64_t>(sent), size);
    }
    // Every failure in this path comes before SendHeader, so nothing reaches the stream.
    return Ok;
  }

  // Large file: hash on a first read, then send exactly `size` bytes on a
  // second one, hashing what goes out; any difference fails the file.
  std::string buf(256 * 1024, '\0');
  crypto::Sha256 first;
  std::int64_t total = 0;
  for (;;) {
    auto n = file->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
    // Growth is detected as soon as the running total passes the size, before that chunk is
    // hashed.
    if (total > size) return Changed(rel_path, text::Format("it grew beyond %lld bytes",
                                                            static_cast<long long>(size)));
    first.Update(buf.data(), *n);
  }
  if (total != size) {
    return Changed(rel_path, text::Format("it ended after %lld of %lld bytes",
                                          static_cast<long long>(total),
                                          static_cast<long long>(size)));
  }
  const std::string hash = crypto::HexLower(first.Final());
  // The header is sent only after the first pass has succeeded; after this point a failure leaves
  // a header and partial content on the stream.
  if (auto s = SendHeader(out, rel_path, *st, hash); !s) return s;
  // The second pass starts from the beginning of the file.
  if (auto s = file->Rewind(); !s) return Error::Wrap("file read error: ", s.error());

  crypto::Sha256 second;
  std::int64_t sent = 0;
  while (sent < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(kBlock, size - sent));
    auto n = file->Read(buf.data(), want);
    if (!n) return Error::Wrap("file read error: ", n.error());
    // The file shrank after the header went out; the bytes already sent stay on the stream.
    if (*n == 0) {
      return Changed(rel_path, text::Format("it ended after %lld of %lld bytes",
                                            static_cast<long long>(sent),
                                            static_cast<long long>(size)));
    }
    second.Update(buf.data(), *n);
    if (auto s = out.Write(buf.data(), *n); !s) {
      return Error::Wrap("network write error: ", s.error());
    }
    sent += static_cast<std::int64_t>(*n);
    if (progress) progress(sent, size);
  }
  // A one-byte probe past `size` detects a file that grew during the second pass.
  auto extra = file->Read(buf.data(), 1);
  if (!extra) return Error::Wrap("file read error: ", extra.error());
  if (*extra != 0) {
    return Changed(rel_path, text::Format("it grew beyond %lld bytes", static_cast<long long>(size)));
  }
  // This catches a change that keeps the length the same; at this point all bytes have already
  // been sent.
  if (crypto::HexLower(second.Final()) != hash) {
    return Changed(rel_path, "its content no longer matches the hash sent");
  }
  return Ok;
}

}  // namespace nimbrel::syncengine
