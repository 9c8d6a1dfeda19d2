#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../protocol/test_files.h"
#include "../protocol/test_stream.h"
#include "crypto/crypto.h"
#include "syncengine/engine.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel::syncengine {
namespace {

using protocol::FileHeaderMessage;
using testing::MakePipe;
using testing::TempDir;
using testing::WriteFile;

struct Received {
  FileHeaderMessage header;
  std::string content;
};

// Reads what one StreamFile call put on the pipe: the header frame, then
// exactly `size` raw bytes; nothing may be left over.
Received Receive(testing::PipeStream& in, const testing::PipeStream& out) {
  Received r;
  EXPECT_TRUE(protocol::ReadJSON(in, protocol::MsgFileHeader, &r.header));
  r.content.resize(static_cast<std::size_t>(r.header.Size));
  EXPECT_TRUE(ReadFull(in, r.content.data(), r.content.size()));
  EXPECT_EQ(out.Pending(), 0u) << "bytes beyond the announced size";
  return r;
}

using Calls = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Catches wrong header fields, content not matching the hash, extra or
// missing bytes, and progress calls off the 64 KiB block rhythm, for sizes
// on both sides of the block and of the in-memory limit.
TEST(StreamFileTest, SendsHeaderThenExactContent) {
  struct Case {
    std::size_t size;
    Calls progress;
    std::size_t content_writes;
  };
  const std::int64_t big = kInMemoryFileLimit + 65536 + 10;
  const Case cases[] = {
      {0, {}, 0},
      {65536, {{65536, 65536}}, 1},
      {65537, {{65536, 65537}, {65537, 65537}}, 2},
      {static_cast<std::size_t>(big), {}, 66},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const std::string data = testing::PatternBytes(c.size, static_cast<std::uint32_t>(c.size));
    ASSERT_TRUE(testing::MakeDir(dir / "sub"));
    ASSERT_TRUE(WriteFile(dir / "sub/f.bin", data));
    ASSERT_TRUE(testing::SetModTime(dir / "sub/f.bin", 1600000000000000000));
    auto [out, in] = MakePipe();
    Calls calls;
    auto s = StreamFile(dir.path(), "sub/f.bin", *out,
                        [&](std::int64_t sent, std::int64_t size) { calls.emplace_back(sent, size); });
    ASSERT_TRUE(s) << s.error().Message();
    Received r = Receive(*in, *out);
    EXPECT_EQ(r.header.RelPath, "sub/f.bin");
    EXPECT_EQ(r.header.Size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(r.header.ModTime, 1600000000000000000);
    EXPECT_EQ(r.header.Hash, crypto::HexLower(crypto::Sha256Of(data)));
    EXPECT_TRUE(r.content == data);
    const auto writes = out->Writes();
    EXPECT_EQ(writes.size(), 2 + c.content_writes);  // header: length+type, then payload
    if (!c.progress.empty()) {
      EXPECT_EQ(calls, c.progress);
    } else if (c.size > 0) {
      ASSERT_EQ(calls.size(), c.content_writes);
      EXPECT_EQ(calls.back(), std::make_pair(big, big));
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

// Catches the header carrying a rewritten path instead of the plan's text.
TEST(StreamFileTest, HeaderKeepsPlanText) {
  TempDir dir;
  ASSERT_TRUE(testing::MakeDir(dir / "sub"));
  ASSERT_TRUE(WriteFile(dir / "sub/a.txt", "abc"));
  auto [out, in] = MakePipe();
  ASSERT_TRUE(StreamFile(dir.path(), "sub\\a.txt", *out));
  EXPECT_EQ(Receive(*in, *out).header.RelPath, "sub\\a.txt");
}

// Catches a file named "..notes" directly in the folder being refused.
TEST(StreamFileTest, DotDotPrefixedNameIsSent) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "..notes", "n"));
  auto [out, in] = MakePipe();
  auto s = StreamFile(dir.path(), "..notes", *out);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Receive(*in, *out).content, "n");
}

// Catches refusals that still put bytes on the stream, and escapes let
// through.
TEST(StreamFileTest, RefusalsWriteNothing) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"../outside.txt", "unsafe relative path detected: \"../outside.txt\""},
      {"missing.txt", ""},
      {"", "unsafe relative path detected: \"\""},
  };
  for (const auto& [rel, want] : cases) {
    SCOPED_TRACE(rel);
    auto [out, in] = MakePipe();
    auto s = StreamFile(dir.path(), rel, *out);
    ASSERT_FALSE(s);
    if (!want.empty()) {
      EXPECT_EQ(s.error().Message(), want);
    }
    EXPECT_TRUE(out->Writes().empty());
  }
}

// Catches a stream left silently out of step when a large file shrinks,
// grows or is rewritten between its hash and its last byte.
TEST(StreamFileTest, FileChangingWhileSentFails) {
  const std::int64_t size = kInMemoryFileLimit + 300000;
  struct Case {
    const char* name;
    std::string replacement;  // written over the file after the first block
    const char* needle;
  };
  const std::string original = testing::PatternBytes(static_cast<std::size_t>(size), 7);
  std::string rewritten = original;
  rewritten[rewritten.size() - 1] ^= 0x55;
  const Case cases[] = {
      {"shrinks", original.substr(0, 100000), "ended after"},
      {"grows", original + "more", "grew beyond"},
      {"rewritten", rewritten, "no longer matches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "big.bin";
    ASSERT_TRUE(WriteFile(path, original));
    auto [out, in] = MakePipe();
    bool changed = false;
    auto s = StreamFile(dir.path(), "big.bin", *out, [&](std::int64_t, std::int64_t) {
      if (!changed) changed = WriteFile(path, c.replacement);
    });
    ASSERT_TRUE(changed);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find("file \"big.bin\" changed while being sent"), std::string::npos)
        << s.error().Message();
    EXPECT_NE(s.error().Message().find(c.needle), std::string::npos) << s.error().Message();
    // Never more content than announced.
    std::size_t content = 0;
    const auto writes = out->Writes();
    for (std::size_t i = 2; i < writes.size(); ++i) content += writes[i];
    EXPECT_LE(content, static_cast<std::size_t>(size));
  }
}

// Catches the 260-character limit of plain Windows paths.
TEST(StreamFileTest, LongPath) {
  TempDir dir;
  std::string rel;
  for (int i = 0; i < 5; ++i) {
    rel += (i ? "/" : "") + std::string(60, static_cast<char>('k' + i));
    ASSERT_TRUE(testing::MakeDir(dir / rel));
  }
  rel += "/f.txt";
  ASSERT_TRUE(WriteFile(dir / rel, "deep"));
  ASSERT_GT((dir / rel).size(), 300u);
  auto [out, in] = MakePipe();
  auto s = StreamFile(dir.path(), rel, *out);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Receive(*in, *out).content, "deep");
}

#ifndef _WIN32
// Catches a link inside the folder handing out a file from outside it, and
// a FIFO blocking the push.
TEST(StreamFileTest, LinksAndSpecialFilesRefused) {
  TempDir dir, outside;
  ASSERT_TRUE(WriteFile(outside / "secret", "s"));
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir / "filelink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* rel : {"dirlink/secret", "filelink", "fifo"}) {
    SCOPED_TRACE(rel);
    auto [out, in] = MakePipe();
    auto s = StreamFile(dir.path(), rel, *out);
    ASSERT_FALSE(s);
    EXPECT_TRUE(out->Writes().empty());
  }
}

// Catches a source folder that is itself a link being refused as a link.
TEST(StreamFileTest, SourceFolderMayBeLink) {
  TempDir dir, holder;
  ASSERT_TRUE(WriteFile(dir / "a.txt", "via link"));
  ASSERT_EQ(::symlink(dir.path().c_str(), (holder / "link").c_str()), 0);
  auto [out, in] = MakePipe();
  auto s = StreamFile(holder / "link", "a.txt", *out);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Receive(*in, *out).content, "via link");
}
#endif

}  // namespace
}  // namespace nimbrel::syncengine
