// The system boundary.
#include "util_sys.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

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

// A mount point, on another file system or bound within this one, against
// plain entries and the root.
TEST(UtilSys, TellsAMountPointByDeviceOrByTheSystem) {
  testing::TempDir dir;
  testing::plant(dir.path(), "d plain\nd tmpfs\nd bound\nf file 0644 x\nf boundFile 0644 y\n");
  testing::ScopedMount tmpfs(dir / "tmpfs");
  testing::ScopedMount bound(dir / "bound", dir / "plain");
  testing::ScopedMount boundFile(dir / "boundFile", dir / "file");
  if (!tmpfs.error().empty()) GTEST_SKIP() << "no mount here: " << tmpfs.error();
  const auto mounted = [](const std::string& path) {
    Result<struct stat> st = lstatPath(path);
    return st.ok() && isMountPoint(path, *st);
  };
  EXPECT_FALSE(mounted(dir / "plain"));
  EXPECT_FALSE(mounted(dir / "file"));
  EXPECT_TRUE(mounted(dir / "tmpfs"));
  EXPECT_TRUE(mounted("/"));
#if defined(__linux__) && !defined(DRELK_PORTABLE)
  // Within one file system only the system can tell (statx).
  EXPECT_TRUE(mounted(dir / "bound"));
  EXPECT_TRUE(mounted(dir / "boundFile"));
#endif
}

}  // namespace
}  // namespace drelk
