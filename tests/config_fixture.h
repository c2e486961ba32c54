// What the tests of package scripts share: a throwaway directory holding a
// package directory and HOME, and scripts written with "OS" for this
// build's platform key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "testutil.h"

namespace drelk::testing {

// The platform key of this build spelled as a Lua table key.
inline std::string osField() { return std::string("['") + osKey + "']"; }

// A key for a platform other than this build's.
inline std::string otherPlatform() { return std::string(osKey) == "linux" ? "macos" : "linux"; }

// Scripts are Lua text with "OS" standing for this build's platform key.
inline std::string withOsKey(std::string script) {
  for (size_t at; (at = script.find("OS")) != std::string::npos;) script.replace(at, 2, osField());
  return script;
}

// A throwaway directory holding the package directory and HOME.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : home_(dir_ / "home"), homeEnv_("HOME", home_) {
    makeDirs(home_);
    makeDirs(dir_ / "pkg");
  }

  std::string scriptPath() const { return dir_ / "pkg/config.lua"; }

  // The script run with facts_ for its table drelk.
  Result<packageConfig> load(const std::string& script) {
    writeFile(scriptPath(), withOsKey(script));
    return loadConfig(scriptPath(), facts_);
  }

  TempDir dir_;
  std::vector<Fact> facts_{
      {"os", osKey, "build"}, {"host", "box1", "DRELK_HOST"}, {"user", std::nullopt, "getpwuid"}};
  std::string home_;
  ScopedEnv homeEnv_;
};

inline std::string describe(const Error& err) { return err.ok() ? "(ok)" : err.message(); }

}  // namespace drelk::testing
