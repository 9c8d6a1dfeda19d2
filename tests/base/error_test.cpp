#include "base/error.h"
#include "base/result.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

const Error ErrSentinelForTest = Error::New("sentinel");

// Catches identity lost through wrapping, or identity decided by message text.
TEST(ErrorTest, IdentitySurvivesWrappingAndIgnoresText) {
  Error wrapped = Error::Wrap("outer: ", Error::Wrap("inner: ", ErrSentinelForTest));
  EXPECT_EQ(wrapped.Message(), "outer: inner: sentinel");
  EXPECT_TRUE(wrapped.Is(ErrSentinelForTest));
  EXPECT_FALSE(Error::New("sentinel").Is(ErrSentinelForTest));
  EXPECT_FALSE(wrapped.Is(ErrEOF));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "inner: sentinel");
}

// Catches the suffix of a format such as "...: %w\n\nTips:" being dropped.
TEST(ErrorTest, WrapKeepsTextAfterTheCause) {
  Error e = Error::Wrap("could not connect: ", Error::New("refused"), "\n\nTips");
  EXPECT_EQ(e.Message(), "could not connect: refused\n\nTips");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::New("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  Status s = Ok;
  EXPECT_TRUE(s.ok());
  Status f = ErrEOF;
  EXPECT_TRUE(f.error().Is(ErrEOF));
}

}  // namespace
}  // namespace nimbrel
