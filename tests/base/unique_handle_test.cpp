/*
 * Checks UniqueHandle ownership through fake traits that log each closed value into g_closed and
 * return g_closeResult, then ScopeExit, then the real descriptor or HANDLE wrappers on each
 * platform. The fixture resets both globals before each test. In the case table, each lambda runs
 * against a freshly cleared g_closed. The log is compared only after the lambda returns, so it
 * also holds closes done by destructors at the lambda's end.
 */
#include "base/unique_handle.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#ifdef _WIN32
#include "base/win/dll.h"
#include "base/win/handles.h"
#include "base/win/system_error.h"
#include "base/win/winsock_init.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/posix/fd.h"
#endif

namespace nimbrel {
namespace {

// Records every value closed, so a test can see each one released once.
std::vector<int> g_closed;
// Value FakeTraits::Close returns; CloseReportsTheFailure sets it to 5 to see close() pass it
// through.
int g_closeResult = 0;

// Has no IsValid, so only Invalid() decides emptiness; the "empty owner" row expects no close for
// the default value -1.
struct FakeTraits {
  static int Invalid() { return -1; }
  static int Close(int v) {
    g_closed.push_back(v);
    return g_closeResult;
  }
};
using FakeHandle = UniqueHandle<FakeTraits>;

// A kind where two values mean "none", like Win32 HANDLEs.
struct TwoInvalidTraits {
  static int Invalid() { return -1; }
  // Both 0 and -1 count as none here, so in that row only 3 reaches Close.
  static bool IsValid(int v) { return v != -1 && v != 0; }
  static int Close(int v) {
    g_closed.push_back(v);
    return 0;
  }
};

// Compile-time rules: ownership moves but never copies, moves cannot throw, and an int never
// silently becomes an owner.
static_assert(!std::is_copy_constructible_v<FakeHandle>);
static_assert(!std::is_copy_assignable_v<FakeHandle>);
static_assert(std::is_nothrow_move_constructible_v<FakeHandle>);
static_assert(std::is_nothrow_move_assignable_v<FakeHandle>);
static_assert(!std::is_convertible_v<int, FakeHandle>, "adopting a handle must be explicit");

class UniqueHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_closed.clear();
    g_closeResult = 0;
  }
};

// Catches a handle closed twice, or not at all, as ownership moves around.
TEST_F(UniqueHandleTest, EveryWayOfLettingGoClosesOnce) {
  struct Case {
    const char* name;
    void (*run)();
    std::vector<int> closed;
  };
  // Each closed list is in call order, including closes made by destructors as the lambda ends;
  // for example, move assignment closes 8 at the assignment and 7 when b is destroyed, giving {8,
  // 7}.
  const Case cases[] = {
      {"destructor", [] { FakeHandle h(7); }, {7}},
      {"empty owner", [] { FakeHandle h; }, {}},
      {"move construction",
       [] {
         FakeHandle a(7);
         FakeHandle b(std::move(a));
         EXPECT_FALSE(a);
         EXPECT_EQ(b.get(), 7);
       },
       {7}},
      {"move assignment closes the old value",
       [] {
         FakeHandle a(7);
         FakeHandle b(8);
         b = std::move(a);
         EXPECT_EQ(g_closed, std::vector<int>{8});
         EXPECT_EQ(b.get(), 7);
       },
       {8, 7}},
      {"self move assignment keeps the value",
       [] {
         FakeHandle a(7);
         FakeHandle& alias = a;
         // Moving through a reference to itself must neither close 7 nor leave a empty.
         a = std::move(alias);
         EXPECT_EQ(a.get(), 7);
         EXPECT_TRUE(g_closed.empty());
       },
       {7}},
      {"reset to a new value",
       [] {
         FakeHandle a(7);
         a.reset(9);
         EXPECT_EQ(g_closed, std::vector<int>{7});
       },
       {7, 9}},
      {"reset to nothing",
       [] {
         FakeHandle a(7);
         a.reset();
         EXPECT_FALSE(a);
         // A second reset on an already empty owner must not call Close again.
         a.reset();
       },
       {7}},
      {"release hands the value over unclosed",
       [] {
         FakeHandle a(7);
         EXPECT_EQ(a.release(), 7);
         EXPECT_FALSE(a);
       },
       {}},
      {"close now",
       [] {
         FakeHandle a(7);
         EXPECT_EQ(a.close(), 0);
         EXPECT_FALSE(a);
         // close() on an empty owner returns 0 without calling Close.
         EXPECT_EQ(a.close(), 0);
       },
       {7}},
      {"values that mean none are never closed",
       [] {
         UniqueHandle<TwoInvalidTraits> a(0);
         UniqueHandle<TwoInvalidTraits> b(-1);
         EXPECT_FALSE(a);
         EXPECT_FALSE(b);
         UniqueHandle<TwoInvalidTraits> c(3);
         EXPECT_TRUE(c);
       },
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so each row sees only its own closes.
    g_closed.clear();
    c.run();
    EXPECT_EQ(g_closed, c.closed);
  }
}

// Catches close() swallowing the release's own failure.
TEST_F(UniqueHandleTest, CloseReportsTheFailure) {
  FakeHandle a(7);
  g_closeResult = 5;
  EXPECT_EQ(a.close(), 5);
  EXPECT_FALSE(a);
  EXPECT_EQ(g_closed, std::vector<int>{7});
}

// Catches a scope guard that runs twice, or after being dismissed.
TEST_F(UniqueHandleTest, ScopeExitRunsOnceUnlessDismissed) {
  int runs = 0;
  { ScopeExit guard([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  {
    ScopeExit guard([&] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

#ifndef _WIN32
// fcntl fails with EBADF only for a descriptor that is not open; any other outcome counts as open.
bool fdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Catches the descriptor wrapper leaking a real descriptor or closing it early.
TEST(UniqueFdTest, ClosesTheRealDescriptorOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  {
    posix::UniqueFd fd(p[0]);
    posix::UniqueFd moved(std::move(fd));
    // The move must not have closed p[0]; it closes once, when moved leaves scope.
    EXPECT_TRUE(fdOpen(p[0]));
  }
  EXPECT_FALSE(fdOpen(p[0]));
  posix::UniqueFd bad(1000000);
  // close() returns the errno of the failed close, here EBADF for a number that is not an open
  // descriptor.
  EXPECT_EQ(bad.close(), EBADF);
}
#else
// Catches the HANDLE wrapper leaking a real kernel handle.
TEST(WinHandlesTest, ClosesTheRealHandleOnce) {
  HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  DWORD flags = 0;
  {
    win::UniqueWinHandle h(ev);
    EXPECT_TRUE(::GetHandleInformation(ev, &flags));
  }
  // GetHandleInformation fails once the wrapper has closed the event.
  EXPECT_FALSE(::GetHandleInformation(ev, &flags));
  // nullptr and INVALID_HANDLE_VALUE both make an empty wrapper.
  EXPECT_FALSE(win::UniqueWinHandle(nullptr));
  EXPECT_FALSE(win::UniqueWinHandle(INVALID_HANDLE_VALUE));
}

// Catches texts with a line break left at the end, or an empty text for an
// unknown code.
TEST(WinHandlesTest, SystemMessages) {
  const std::string known = win::SystemMessage(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(known.empty());
  EXPECT_NE(known.back(), '\n');
  EXPECT_NE(known.back(), '\r');
  // For an unknown code the fallback text prints the code in decimal: 0x3fff1234 is 1073680948.
  EXPECT_EQ(win::SystemMessage(0x3fff1234), "Windows error 1073680948");
  EXPECT_EQ(win::SystemError("open x", 0x3fff1234).Message(), "open x: Windows error 1073680948");
}

// Catches a system DLL that cannot be loaded or bound by name.
TEST(WinHandlesTest, BindsSystemProceduresByName) {
  win::UniqueModule user32 = win::LoadSystemDll(L"user32.dll");
  ASSERT_TRUE(user32);
  using GetDesktopWindowFn = HWND(WINAPI*)();
  EXPECT_NE(win::GetProc<GetDesktopWindowFn>(user32.get(), "GetDesktopWindow"), nullptr);
  EXPECT_EQ(win::GetProc<GetDesktopWindowFn>(user32.get(), "NoSuchProcedure"), nullptr);
  EXPECT_EQ(win::GetProc<GetDesktopWindowFn>(nullptr, "GetDesktopWindow"), nullptr);
  EXPECT_FALSE(win::LoadSystemDll(L"no-such-library.dll"));
  EXPECT_TRUE(win::EnsureWinsock());
  // A repeated call must still report success.
  EXPECT_TRUE(win::EnsureWinsock());
}
#endif

}  // namespace
}  // namespace nimbrel
