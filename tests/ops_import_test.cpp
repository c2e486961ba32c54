// Stow's ignore lists as globs, and the plan of an import.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_import.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;

TEST(OpsImport, EachLineBecomesTheGlobsThatIgnoreWhatStowIgnores) {
  const struct {
    const char* regex;
    std::vector<std::string> globs;  // none: not translated
  } cases[] = {
      {"RCS", {"RCS", "**/RCS"}},
      {"\\.git", {".git", "**/.git"}},
      {".+,v", {"?*,v", "**/?*,v"}},
      {"\\.\\#.+", {".#?*", "**/.#?*"}},
      {"\\#.*\\#", {"#*#", "**/#*#"}},
      {".+~", {"?*~", "**/?*~"}},
      {"^/README.*", {"README*"}},
      {"^/COPYING", {"COPYING"}},
      {"^\\.DS_Store$", {".DS_Store", "**/.DS_Store"}},
      {"^/\\.config/.*/cache", {".config/**/cache"}},
      {"bar/.*x", {"bar/**x", "**/bar/**x"}},
      {"a.b", {"a?b", "**/a?b"}},
      {".*", {"*", "**/*"}},
      // What globs cannot say.
      {"notes[0-9]+", {}},
      {"a|b", {}},
      {"(x)", {}},
      {"ab*", {}},
      {"ab+", {}},
      {"colou?r", {}},
      {"x{2}", {}},
      {"\\d", {}},
      {"a\\*", {}},
      {"dir/.+", {}},
      {"cache/", {}},
      {"^/", {}},
      {"mid^dle", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translateStowIgnore(c.regex), c.globs) << c.regex;
  }
}

TEST(OpsImport, CommentsAndBlankLinesAreLeftOut) {
  // The input mixes a tab-only line, a CRLF ending, padded text and a trailing comment. An escaped
  // `\#` starts no comment, so `\#.*\#` survives whole.
  EXPECT_EQ(
      stowIgnoreLines("# a comment\n\n  RCS  \n\\.\\#.+   # lock files\n\\#.*\\#\r\n\t\n.git"),
      (std::vector<std::string>{"RCS", "\\.\\#.+", "\\#.*\\#", ".git"}));
  // Every line of the built-in list is translated.
  for (const std::string& line : stowDefaultIgnores()) {
    // An empty result stands for a pattern that globs cannot express.
    EXPECT_FALSE(translateStowIgnore(line).empty()) << line;
  }
}

}  // namespace
}  // namespace drelk
