// The system boundary.
#include "util_sys.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

TEST(UtilSys, RemovesTreesWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::plant(dir.path(),
                 "f outside/keep 0644 k\nf doomed/a/b 0644 x\nl doomed/link -> " + dir / "outside");
  ASSERT_OK(removeAll(dir / "doomed"));
  EXPECT_EQ(testing::tree(dir.path()), "d outside\nf outside/keep 0644 k\n");
  EXPECT_OK(removeAll(dir / "missing"));
}

// A link's whole text, whatever its length: a reading that fills the
// buffer may have been cut short, at the first size tried and at each
// larger one.
TEST(UtilSys, GivesTheWholeTextAtEveryLength) {
  testing::TempDir dir;
  for (const size_t size : {1u, 511u, 512u, 513u, 1023u, 1024u, 1025u, 4000u}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    const std::string link = dir / std::to_string(size);
    testing::makeLink(text, link);
    Result<std::string> read = readLink(link);
    ASSERT_OK(read);
    ASSERT_EQ(read->size(), size);
    EXPECT_EQ(*read, text);
  }
}

}  // namespace
}  // namespace drelk
