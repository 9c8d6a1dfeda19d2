#include "base/winpath.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::winpath {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// Catches wrong lexical cleaning: separators mixed, ".." resolved past a root
// or dropped when it must stay, the volume name lost or altered.
TEST(WinpathTest, Clean) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"a\\b\\..\\c", "a\\c"},
      {"\\x\\y", "\\x\\y"},
      {"a//b/./c/", "a\\b\\c"},
      {"..\\a", "..\\a"},
      {"../../a/b/../c", "..\\..\\a\\c"},
      {"a/../..", ".."},
      {"a/../../b", "..\\b"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a/b/c/..", "a\\b"},
      {"./a", "a"},
      {"/", "\\"},
      {"//", "\\\\"},  // a UNC prefix without host or share stays as is
      {"/..", "\\"},
      {"/../a", "\\a"},
      {"\\\\\\a", "\\\\\\a"},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:\\..", "c:\\"},
      {"c:\\abc\\..\\..\\def", "c:\\def"},
      {"c:..\\a", "c:..\\a"},
      {"C:/a/b/../c/", "C:\\a\\c"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/", "\\\\server\\share\\"},
      {"\\\\server\\share\\..\\x", "\\\\server\\share\\x"},
      {"\\\\?\\c:\\", "\\\\?\\c:\\"},
      {"\\\\?\\c:\\a\\..", "\\\\?\\c:\\"},
      {"\\\\.\\UNC\\srv\\sh\\a\\..\\b", "\\\\.\\UNC\\srv\\sh\\b"},
      {"a/../c:", ".\\c:"},          // must not become the drive c:
      {"a\\..\\c:\\x", ".\\c:\\x"},
      {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},  // must not become a device path
      {"ab:c", "ab:c"},
      {"a/../../c:", "..\\c:"},
      {".\\c:", ".\\c:"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\b:\\..\\..\\..\\d", "c:\\d"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$"},  // ".." is the share name here
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\host\\share\\foo\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
      {"\\\\.\\C:\\a\\..\\..\\..\\bar", "\\\\.\\C:\\bar"},
      {"//abc//", "\\\\abc\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

// Catches a volume name missed or over-taken, which would let "C:x" or a UNC
// share pass as a plain relative path.
TEST(WinpathTest, VolumeNameAndIsAbs) {
  struct VolCase {
    std::string in;
    std::string vol;
    bool abs;
  };
  const VolCase cases[] = {
      {"", "", false},
      {"a\\b", "", false},
      {"\\a", "", false},
      {"/a", "", false},
      {"c:", "c:", false},
      {"C:a", "C:", false},
      {"C:\\a", "C:", true},
      {"C:/a", "C:", true},
      {"\\\\host\\share", "\\\\host\\share", true},
      {"\\\\host\\share\\x", "\\\\host\\share", true},
      {"//host/share/x", "\\\\host\\share", true},
      {"\\\\host", "\\\\host", true},
      {"\\\\?\\C:\\x", "\\\\?\\C:", true},
      {"\\\\.\\pipe\\p", "\\\\.\\pipe", true},
      {"\\\\.\\UNC\\host\\share\\x", "\\\\.\\UNC\\host\\share", true},
      {"\\??\\C:\\x", "\\??\\C:", true},
      {"\\\\.", "\\\\.", true},
      {"\\\\.x\\y", "\\\\.x\\y", true},  // an ordinary UNC host named ".x"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VolumeName(c.in), c.vol);
    EXPECT_EQ(IsAbs(c.in), c.abs);
  }
}

// Catches joins that leave doubled separators, create a UNC or device path
// out of plain elements, or put a separator after a bare drive.
TEST(WinpathTest, Join) {
  struct JoinCase {
    std::string a, b, want;
  };
  const JoinCase cases[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b", "b"},
      {"a", "b", "a\\b"},
      {"a\\", "b", "a\\b"},
      {"a", "\\b", "a\\b"},
      {"C:\\base", "sub\\f.txt", "C:\\base\\sub\\f.txt"},
      {"C:\\base", "..\\x", "C:\\x"},
      {"C:", "f", "C:f"},
      {"C:", "\\f", "C:\\f"},
      {"C:\\", "f", "C:\\f"},
      {"\\", "\\b", "\\b"},
      {"\\", "??\\c:\\x", "\\.\\??\\c:\\x"},
      {"\\\\host\\share", "x", "\\\\host\\share\\x"},
      {"a", "b\\..\\..\\..\\c", "..\\c"},
      {"a/b", "c/", "a\\b\\c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(Join(c.a, c.b), c.want);
  }
}

// Catches relative paths that climb wrongly, a case difference taken for a
// different directory, and refusals missing where no relative path exists.
TEST(WinpathTest, Rel) {
  struct RelCase {
    std::string base, target, want;  // want "" means an error
  };
  const RelCase cases[] = {
      {"a\\b", "a\\b", "."},
      {"a\\b\\.", "a\\b", "."},
      {"a\\b", "a\\b\\c", "c"},
      {"a\\b", "a\\b\\c\\d", "c\\d"},
      {"a\\b", "a\\c", "..\\c"},
      {"a\\b\\c", "a", "..\\.."},
      {"a\\b\\c", "a\\x\\y", "..\\..\\x\\y"},
      {"C:\\base", "C:\\base\\sub\\f.txt", "sub\\f.txt"},
      {"C:\\base", "C:\\base\\..notes", "..notes"},
      {"C:\\base", "C:\\other", "..\\other"},
      {"C:\\Base", "c:\\base\\X", "X"},  // Windows names ignore case
      {"C:\\", "C:\\x", "x"},
      {".", "a\\b", "a\\b"},
      {"..", "a", ""},                   // cannot know the name of "."
      {"C:\\a", "D:\\a", ""},
      {"C:\\a", "b", ""},
      {"\\a", "a", ""},
      {"a", "\\a", ""},
      {"\\\\host\\share", "\\\\host\\share\\f", "f"},
      {"\\\\host\\share\\a", "\\\\HOST\\Share\\b", "..\\b"},
      {"\\\\host\\share", "\\\\other\\share\\f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    auto r = Rel(c.base, c.target);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
  auto bad = Rel("C:\\a", "D:\\b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Rel: can't make D:\\b relative to C:\\a");
}

// Catches the last element taken wrongly with trailing separators or volumes.
TEST(WinpathTest, BaseAndSlashes) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"a\\b", "b"},
      {"a/b/", "b"},
      {"\\", "\\"},
      {"///", "\\"},
      {"C:\\", "\\"},
      {"C:", "\\"},
      {"C:x", "x"},
      {"C:\\dir\\f.txt", "f.txt"},
      {"\\\\host\\share", "\\"},
      {"\\\\host\\share\\f", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base(c.in), c.want);
  }
  EXPECT_EQ(FromSlash("a/b\\c/"), "a\\b\\c\\");
  EXPECT_EQ(ToSlash("a\\b/c\\"), "a/b/c/");
  EXPECT_TRUE(IsSeparator('/'));
  EXPECT_TRUE(IsSeparator('\\'));
  EXPECT_FALSE(IsSeparator(':'));
}

}  // namespace
}  // namespace nimbrel::winpath
