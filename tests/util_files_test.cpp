// Files.
#include "util_files.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

// A file read whole across the reads' pieces (64 KiB each), an empty one
// as nothing, and one longer than the most asked for read only until that
// shows.
TEST(UtilFiles, ReadsAFileWholeOrUntilItIsTooLong) {
  testing::TempDir dir;
  for (const size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    const std::string path = dir / std::to_string(size);
    testing::writeFile(path, text);
    Result<std::string> read = readWholeFile(path);
    ASSERT_OK(read);
    EXPECT_EQ(*read, text);
    Result<Fd> fd = openForReading(path);
    ASSERT_OK(fd);
    Result<std::string> capped = readToEnd(fd->get(), path, 1000);
    ASSERT_OK(capped);
    EXPECT_EQ(capped->size() > 1000, size > 1000);
    EXPECT_EQ(*capped, text.substr(0, capped->size()));
  }
  EXPECT_FALSE(readWholeFile(dir / "missing").ok());
}

}  // namespace
}  // namespace drelk
