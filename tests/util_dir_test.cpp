// Directories.
#include "util_dir.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

// Removes a tree holding a link to a sibling directory and checks that the link's target stays
// whole; removing a missing path succeeds.
TEST(UtilDir, RemovesTreesWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::plant(dir.path(),
                 "f outside/keep 0644 k\nf doomed/a/b 0644 x\nl doomed/link -> " + dir / "outside");
  ASSERT_OK(removeAll(dir / "doomed"));
  EXPECT_EQ(testing::tree(dir.path()), "d outside\nf outside/keep 0644 k\n");
  EXPECT_OK(removeAll(dir / "missing"));
}

}  // namespace
}  // namespace drelk
