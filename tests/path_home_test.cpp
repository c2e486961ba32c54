// The home shorthand.
#include "path.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

using testing::ScopedEnv;

TEST(PathHome, ExpandAndCompress) {
  {
    ScopedEnv home("HOME", "/Users/me/");
    // A lone "~" gives HOME as it is set, trailing slash included, while "~/" gives the cleaned
    // path without it.
    EXPECT_EQ(expandHome("~"), "/Users/me/");
    EXPECT_EQ(expandHome("~/"), "/Users/me");
    EXPECT_EQ(expandHome("~/.config"), "/Users/me/.config");
    // The tilde counts only as the whole first component.
    EXPECT_EQ(expandHome("~user/x"), "~user/x");
    EXPECT_EQ(expandHome("$HOME/x"), "$HOME/x");
    EXPECT_EQ(expandHome("a/~/x"), "a/~/x");
  }
  {
    ScopedEnv home("HOME", "/Users/me");
    EXPECT_EQ(compressHome("/Users/me/.config/"), "~/.config");
    EXPECT_EQ(compressHome("/Users/me"), "~");
    // The home must match whole components, so "/Users/meat" is not below "/Users/me".
    EXPECT_EQ(compressHome("/Users/meat/x"), "/Users/meat/x");
    // A path outside the home comes back untouched, doubled and trailing slashes included.
    EXPECT_EQ(compressHome("/opt//x/"), "/opt//x/");
    for (const char* path : {"/Users/me", "/Users/me/", "/Users//me/.", "/Users/x/../me"}) {
      EXPECT_TRUE(isHomeDir(path)) << path;
    }
    for (const char* path : {"/Users/meat", "/Users/me/x", "/Users", "~"}) {
      EXPECT_FALSE(isHomeDir(path)) << path;
    }
  }
  {
    ScopedEnv home("HOME", "/");
    EXPECT_EQ(compressHome("/"), "~");
    // With "/" as home only the root itself is shortened.
    EXPECT_EQ(compressHome("/etc"), "/etc");
  }
  // A missing HOME and an empty one behave alike: nothing is expanded or compressed, and no path
  // counts as the home.
  for (std::optional<std::string> none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", none);
    EXPECT_EQ(expandHome("~"), "~");
    EXPECT_EQ(expandHome("~/x"), "~/x");
    EXPECT_EQ(compressHome("/x"), "/x");
    EXPECT_FALSE(isHomeDir("~"));
  }
}

}  // namespace
}  // namespace drelk
