// The system boundary.
#include "util_sys.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

TEST(RemoveAll, RemovesTreesWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::writeFile(dir / "outside/keep", "k");
  testing::writeFile(dir / "doomed/a/b", "x");
  testing::makeLink(dir / "outside", dir / "doomed/link");
  ASSERT_OK(removeAll(dir / "doomed"));
  EXPECT_EQ(testing::tree(dir.path()), "d outside\nf outside/keep 0644 k\n");
  EXPECT_OK(removeAll(dir / "missing"));
}

}  // namespace
}  // namespace drelk
