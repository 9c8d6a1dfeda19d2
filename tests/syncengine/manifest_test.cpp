#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../protocol/test_files.h"
#include "protocol/localfile.h"
#include "syncengine/engine.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace nimbrel::syncengine {
namespace {

using testing::MakeDir;
using testing::TempDir;
using testing::WriteFile;

std::vector<std::string> FilePaths(const protocol::ManifestMessage& m) {
  std::vector<std::string> out;
  for (const auto& f : m.Files) out.push_back(f.RelPath);
  return out;
}

// Catches a missing empty-list form or a progress call for no files.
TEST(ManifestTest, EmptyFolder) {
  TempDir dir;
  int calls = 0;
  auto m = BuildManifest(dir.path(), [&](std::int64_t, const std::string&) { ++calls; });
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(json::Compact(protocol::ToJSON(*m)), R"({"files":[],"directories":[],"total_bytes":0})");
  EXPECT_EQ(calls, 0);
}

// Catches wrong walk order (byte order, subtree right after its directory),
// wrong sizes, times or totals, and the root listed as a directory.
TEST(ManifestTest, OrderSizesAndTimes) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "b.txt", "bb"));
  ASSERT_TRUE(WriteFile(dir / "A.txt", "a"));
  ASSERT_TRUE(MakeDir(dir / "c"));
  ASSERT_TRUE(WriteFile(dir / "c/d.txt", "dddd"));
  ASSERT_TRUE(MakeDir(dir / "c/empty"));
  ASSERT_TRUE(WriteFile(dir / "e.txt", ""));
  const std::int64_t t = 1700000000123456700;
  ASSERT_TRUE(testing::SetModTime(dir / "c/d.txt", t));
  auto m = BuildManifest(dir.path());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(FilePaths(*m), (std::vector<std::string>{"A.txt", "b.txt", "c/d.txt", "e.txt"}));
  EXPECT_EQ(m->Directories, (std::vector<std::string>{"c", "c/empty"}));
  EXPECT_EQ(m->Files[1].Size, 2);
  EXPECT_EQ(m->Files[2].Size, 4);
  EXPECT_EQ(m->Files[2].ModTime, t);
  EXPECT_EQ(m->TotalBytes, 7);
  for (const auto& f : m->Files) EXPECT_EQ(f.Hash, "");
}

// Catches progress fired on the wrong files, too often or not at all.
TEST(ManifestTest, ProgressEveryHundredFiles) {
  TempDir dir;
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    ASSERT_TRUE(WriteFile(dir / name, "x"));
  }
  std::vector<std::pair<std::int64_t, std::string>> calls;
  auto m = BuildManifest(dir.path(), [&](std::int64_t n, const std::string& p) {
    calls.emplace_back(n, p);
  });
  ASSERT_TRUE(m);
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::string>>{{100, "f099"}, {200, "f199"}}));
  EXPECT_EQ(m->Files.size(), 250u);
}

// Catches temporary files listed, or a temporary-named directory's content
// dropped with it.
TEST(ManifestTest, TempSuffixSkipped) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "x.nimbrl.tmp", "t"));
  ASSERT_TRUE(WriteFile(dir / "w.NIMBRL.TMP", "t"));  // the suffix test is case-sensitive
  ASSERT_TRUE(MakeDir(dir / "y.nimbrl.tmp"));
  ASSERT_TRUE(WriteFile(dir / "y.nimbrl.tmp/z.txt", "z"));
  auto m = BuildManifest(dir.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(FilePaths(*m), (std::vector<std::string>{"w.NIMBRL.TMP", "y.nimbrl.tmp/z.txt"}));
  EXPECT_TRUE(m->Directories.empty());
}

// Catches wrong texts for a source that is missing or is a file.
TEST(ManifestTest, BadSource) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "file", "x"));
  auto abs = protocol::AbsolutePath(dir / "file");
  ASSERT_TRUE(abs);
  auto f = BuildManifest(dir / "file");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "source path is not a directory: " + *abs);
  auto missing = BuildManifest(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("source folder does not exist: "))
      << missing.error().Message();
}

// Catches the 260-character limit of plain Windows paths, or PATH_MAX-bound
// full paths, failing deep trees.
TEST(ManifestTest, LongPaths) {
  TempDir dir;
  std::string rel;
  for (int i = 0; i < 6; ++i) {
    rel += (i ? "/" : "") + std::string(60, static_cast<char>('a' + i));
    ASSERT_TRUE(MakeDir(dir / rel));
  }
  ASSERT_TRUE(WriteFile(dir / (rel + "/f.txt"), "12345"));
  auto m = BuildManifest(dir.path());
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].RelPath, rel + "/f.txt");
  EXPECT_EQ(m->Files[0].Size, 5);
  EXPECT_EQ(m->Directories.size(), 6u);
}

#ifdef _WIN32
// Catches directory symbolic links listed or followed inside the folder, and
// a source folder that is such a link reported empty.
TEST(ManifestTest, WindowsLinks) {
  TempDir dir, outside, holder;
  ASSERT_TRUE(WriteFile(outside / "secret", "s"));
  ASSERT_TRUE(WriteFile(dir / "real", "r"));
  if (!::CreateSymbolicLinkW(testing::Long(dir / "dirlink").c_str(),
                             testing::Long(outside.path()).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      !::CreateSymbolicLinkW(testing::Long(holder / "link").c_str(),
                             testing::Wide(dir.path()).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "symbolic links not available here";
  }
  auto m = BuildManifest(dir.path());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(FilePaths(*m), std::vector<std::string>{"real"});
  EXPECT_TRUE(m->Directories.empty());
  // Wine records such links but does not open through them; real Windows does.
  HANDLE probe = ::CreateFileW(testing::Long(holder / "link").c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) GTEST_SKIP() << "directory links do not resolve here";
  ::CloseHandle(probe);
  auto via = BuildManifest(holder / "link");
  ASSERT_TRUE(via) << via.error().Message();
  EXPECT_EQ(FilePaths(*via), std::vector<std::string>{"real"});
}
#endif

#ifndef _WIN32
// Catches links listed or followed inside the folder.
TEST(ManifestTest, LinksNeitherListedNorFollowed) {
  TempDir dir, outside;
  ASSERT_TRUE(WriteFile(outside / "secret", "s"));
  ASSERT_TRUE(WriteFile(dir / "real", "r"));
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir / "filelink").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto m = BuildManifest(dir.path());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(FilePaths(*m), std::vector<std::string>{"real"});
  EXPECT_TRUE(m->Directories.empty());
}

// Catches a source folder that is a link being reported empty (which would
// empty the Host's mirror).
TEST(ManifestTest, SourceFolderIsLink) {
  TempDir dir, holder;
  ASSERT_TRUE(MakeDir(dir / "sub"));
  ASSERT_TRUE(WriteFile(dir / "sub/a.txt", "a"));
  ASSERT_TRUE(WriteFile(dir / "b.txt", "b"));
  const std::string link = holder / "link";
  ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
  auto m = BuildManifest(link);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(FilePaths(*m), (std::vector<std::string>{"b.txt", "sub/a.txt"}));
  EXPECT_EQ(m->Directories, std::vector<std::string>{"sub"});
}

// Catches an unreadable subdirectory skipped instead of failing the scan.
// Runs the scan as an unprivileged user: root reads everything.
TEST(ManifestTest, UnreadableSubdirectoryFails) {
  TempDir dir;
  ASSERT_TRUE(MakeDir(dir / "locked"));
  ASSERT_TRUE(WriteFile(dir / "locked/x", "x"));
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto m = BuildManifest(dir.path());
    const std::string msg = m ? std::string("OK") : m.error().Message();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((dir / "locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(msg, "failed scanning folder: open " + (dir / "locked") + ": Permission denied");
}
#endif

}  // namespace
}  // namespace nimbrel::syncengine
