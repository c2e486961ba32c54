// The first script of a new package.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "config_fixture.h"
#include "testutil.h"
#include "util.h"

namespace drelk {
namespace {

using testing::configTemplate;
using testing::ConfigTest;
using testing::describe;
using testing::readFile;
using testing::writeFile;

using ConfigTemplate = ConfigTest;

TEST_F(ConfigTemplate, TemplateIsWrittenExactlyAndLoadsBack) {
  struct Case {
    std::string targetRoot;
    std::string literal;  // as written in the script
  } cases[] = {
      {home_, "\"~\""},
      {home_ + "/", "\"~\""},
      {home_ + "/.config/nvim", "\"~/.config/nvim\""},
      {"/srv/dots", "\"/srv/dots\""},
      {home_ + "sick/x", "\"" + home_ + "sick/x\""},
      {"/srv/a\"b\\c\td", "\"/srv/a\\\"b\\\\c\\td\""},
      {"/srv/caf\xc3\xa9\n", "\"/srv/caf\xc3\xa9\\n\""},
      // Lua 5.1 has no \x or \u escapes: such characters go out as decimal
      // byte escapes so that they read back as the same bytes.
      {"/srv/\x01\x7f\xff"
       "9",
       "\"/srv/\\001\\127\\2559\""},
  };
  for (const Case& c : cases) {
    ASSERT_OK(writeConfig(scriptPath(), c.targetRoot)) << c.targetRoot;
    EXPECT_EQ(readFile(scriptPath()), configTemplate(c.literal)) << c.targetRoot;

    Result<packageConfig> cfg = loadConfig(scriptPath(), {});
    ASSERT_OK(cfg);
    const std::string expanded = c.literal == "\"~\"" ? home_ : c.targetRoot;
    std::map<std::string, std::string> targets = {{osKey, expanded}, {"default", expanded}};
    EXPECT_EQ(cfg->targets, targets) << c.targetRoot;
    EXPECT_TRUE(cfg->disabled.empty());
    EXPECT_TRUE(cfg->ignore.empty());
    EXPECT_TRUE(cfg->compiledIgnores.empty());
  }
}

TEST_F(ConfigTemplate, TemplateReadsBackCharactersWithoutALuaEscape) {
  // U+200B ZERO WIDTH SPACE, U+E0001 LANGUAGE TAG and ESC are not printable,
  // so each needs an escape that Lua 5.1 understands.
  const std::string roots[] = {"/srv/\xe2\x80\x8b", "/srv/\xf3\xa0\x80\x81", "/srv/\x1b[0m"};
  for (const std::string& root : roots) {
    ASSERT_OK(writeConfig(scriptPath(), root));
    Result<packageConfig> cfg = loadConfig(scriptPath(), {});
    ASSERT_OK(cfg);
    EXPECT_EQ(cfg->targets.at(osKey), root) << quote(root);
  }
}

TEST_F(ConfigTemplate, TemplateFileHonoursTheUmaskAndReplacesAnOldFile) {
  const mode_t old = ::umask(027);
  const Error first = writeConfig(scriptPath() + ".new", "/srv/x");
  ::umask(022);
  writeFile(scriptPath(), std::string(5000, 'x'), 0600);
  const Error second = writeConfig(scriptPath(), "/srv/x");
  ::umask(old);

  ASSERT_OK(first);
  EXPECT_EQ(testing::modeOf(scriptPath() + ".new"), 0640u);
  ASSERT_OK(second);
  EXPECT_EQ(readFile(scriptPath()), configTemplate("\"/srv/x\""));
  // Replaced whole, by a file made as a new script is.
  EXPECT_EQ(testing::modeOf(scriptPath()), 0644u);
  const std::string listing = testing::tree(dir_ / "pkg");  // no temporary beside them
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2) << listing;
}

// Writes that fail part-way are shown by the safety tests, with a shim.
TEST_F(ConfigTemplate, TemplateWriteFailuresNameTheCallAndPath) {
  const std::string inMissingDir = dir_ / "absent/config.lua";
  EXPECT_EQ(describe(writeConfig(inMissingDir, "/srv/x")),
            "open " + inMissingDir + ": no such file or directory");
}

// Renaming the script into place would replace a link, a named pipe or a
// device node rather than write a script.
TEST_F(ConfigTemplate, TemplateNeverReplacesWhatIsNoRegularFile) {
  const std::string link = dir_ / "link/config.lua";
  testing::makeLink("elsewhere", link);
  const std::string pipe = dir_ / "pipe/config.lua";
  testing::makeDirs(dir_ / "pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const std::string before = testing::tree(dir_.path());
  for (const std::string& path : {link, pipe}) {
    EXPECT_EQ(describe(writeConfig(path, "/srv/x")), path + " exists and is not a regular file");
  }
  EXPECT_EQ(testing::tree(dir_.path()), before);
}

}  // namespace
}  // namespace drelk
