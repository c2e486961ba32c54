// What a platform does not do with a file that is a link, by platform key.
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;

// Checks linkIgnoredAt, which gives the reason why a platform would not read a file that is a link
// at some place, or nothing if there is no objection. The platform is an argument, so the macOS
// rule is tested on any build.
TEST(ConfigPlatform, MacOSReadsNoLinkedPreferencesFile) {
  tu::TempDir tmp;
  const std::string home = tmp / "home";
  tu::makeDirs(home + "/Library/Preferences");
  tu::makeLink("home", tmp / "Home");  // the home spelled otherwise, as APFS takes it
  tu::ScopedEnv env("HOME", home);
  const std::string why = "macOS 14 and later do not read a linked preferences file";
  // Whole path components count, starting at the home: "PreferencesX" merely shares a prefix, and
  // "Library/Preferences" below ".config" is not the home's own.
  const struct {
    std::string platform;
    std::string place;
    std::optional<std::string> reason;
  } cases[] = {
      {"macos", home + "/Library/Preferences/com.apple.dock.plist", why},
      {"macos", home + "/Library/Containers/com.x/Data/Library/Preferences/com.x.plist", why},
      {"macos", home + "/Library/Preferences", why},
      {"macos", tmp / "Home/Library/Preferences/com.apple.dock.plist", why},
      {"macos", home + "/Library/Application Support/x.plist", std::nullopt},
      {"macos", home + "/Library/PreferencesX/x.plist", std::nullopt},
      {"macos", home + "/.config/Library/Preferences/x", std::nullopt},
      {"linux", home + "/Library/Preferences/com.apple.dock.plist", std::nullopt},
      {"default", home + "/Library/Containers/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.place);
    EXPECT_EQ(linkIgnoredAt(c.platform, c.place), c.reason);
  }
  // With HOME empty there is no home to measure from, so a place refused above now gets no reason.
  tu::ScopedEnv noHome("HOME", "");
  EXPECT_EQ(linkIgnoredAt("macos", home + "/Library/Preferences/x"), std::nullopt);
}

}  // namespace
}  // namespace drelk
