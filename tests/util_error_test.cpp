// The error value and the Result that carries a value or an error.
#include "util_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

TEST(UtilError, WrapsAndRecognisesCauses) {
  const Error base("base");
  const Error wrapped = Error::wrap("pkg", Error::wrap("inner", base));
  EXPECT_EQ(wrapped.message(), "pkg: inner: base");
  EXPECT_TRUE(wrapped.is(base));
  EXPECT_FALSE(wrapped.is(Error("base")));  // same text, another value
  const Error copy = base;
  EXPECT_TRUE(copy.is(base));
  EXPECT_TRUE(Error::success().ok());
  EXPECT_FALSE(Error::success().is(base));

  const Error missing = Error::fromErrno("open", "/x", ENOENT);
  EXPECT_EQ(missing.message(), "open /x: no such file or directory");
  EXPECT_EQ(Error::wrap("pkg", missing).errnum(), ENOENT);
  EXPECT_EQ(Error::fromErrno("open", "/x", EACCES).errnum(), EACCES);
  EXPECT_EQ(Error("no number").errnum(), 0);
  EXPECT_EQ(Error::fromErrno("rename", "/a", "/b", EXDEV).message(),
            "rename /a /b: invalid cross-device link");
  // Paths as messages show them: each quoted where it holds a character
  // that is not printable.
  EXPECT_EQ(Error::fromErrno("open", "/x\ny", ENOENT).message(),
            "open \"/x\\ny\": no such file or directory");
  EXPECT_EQ(Error::fromErrno("rename", "/a", "/b\tc", EXDEV).message(),
            "rename /a \"/b\\tc\": invalid cross-device link");
}

TEST(UtilError, HoldsAValueOnlyOnSuccess) {
  const Result<int> good(7);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  const Result<int> bad(Error("broken"));
  EXPECT_FALSE(bad.ok());
  EXPECT_DEATH((void)bad.value(), "internal error: value of a failed result: broken");
  // A success handed over as an error still counts as a failure.
  EXPECT_FALSE(Result<int>(Error::success()).ok());
}

}  // namespace
}  // namespace drelk
