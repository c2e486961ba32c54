// Ignore patterns: globs translated for RE2.
#include <re2/re2.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "config_fixture.h"
#include "util.h"

namespace drelk {
namespace {

using testing::describe;

// Checks how ignore globs become RE2 expressions and which paths those expressions match.
// withPatterns stands in for a script load: it fills a configuration with the pattern texts and
// their compiled forms, which the matching tests hand to shouldIgnorePath. A pattern that does not
// compile throws there, so a bad row fails its test instead of passing as "not ignored". The later
// tests call globToRegexp and compileIgnorePatterns directly, to pin the exact expression and the
// error text.
packageConfig withPatterns(const std::vector<std::string>& patterns) {
  packageConfig cfg;
  cfg.ignore = patterns;
  Result<std::vector<std::unique_ptr<re2::RE2>>> compiled = compileIgnorePatterns(patterns);
  if (!compiled.ok()) throw std::runtime_error(compiled.error().message());
  cfg.compiledIgnores = std::move(*compiled);
  return cfg;
}

TEST(ConfigIgnore, MatchTheWholeCleanedPath) {
  struct Case {
    std::string pattern;
    std::string path;
    bool ignored;
  } cases[] = {
      {"**/.DS_Store", "a/.DS_Store", true},
      {"**/.DS_Store", "a/b/.DS_Store", true},
      {"**/.DS_Store", ".DS_Store", false},
      {".DS_Store", ".DS_Store", true},
      {".DS_Store", "a/.DS_Store", false},
      {".DS_Store", "xDS_Store", false},
      {"*.tmp", "x.tmp", true},
      {"*.tmp", ".tmp", true},
      {"*.tmp", "d/x.tmp", false},
      {"*.tmp", "x.tmpx", false},
      {"**/*.tmp", "d/x.tmp", true},
      {"**/*.tmp", "d/e/x.tmp", true},
      {"**/*.tmp", "x.tmp", false},
      {"cache/**", "cache/x", true},
      {"cache/**", "cache/x/y", true},
      {"cache/**", "cache", false},
      {"cache", "cache", true},
      {"cache", "cache/x", false},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/b", false},
      {"a**b", "ab", true},
      {"a**b", "a/x/b", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "a/b", false},
      {"***", "a/b", true},
      {"?", "a", true},
      {"?", "ab", false},
      {"?", "/", false},
      {"?", "\n", true},
      {"**", "a/b/c", true},
      {"**", "a\nb", false},
      {"*", "abc", true},
      {"*", "a\nb", true},
      {"*", "a/b", false},
      // Names that are not UTF-8: each stray byte is one character.
      {"**", "caf\xe9/x", true},
      {"*", "\xff\xfe", true},
      {"*.txt", "caf\xe9.txt", true},
      {"?", "\xff", true},
      {"?", "\xff\xfe", false},
      {"??", "\xc3\xa9\xff", true},
      {"caf?", "caf\xe9", true},
      {"a", "\xff", false},
      {"\xf4\x8f\xbf\xbf", "\xff", false},  // a literal is never a stray byte
      {"/foo", "foo", true},
      {"./foo", "foo", true},
      {".//x", "x", true},
      {"//x", "x", false},
      {"//x", "/x", true},  // a cleaned absolute path, never a relative one
      {"././x", "x", false},
      {"dir\\file", "dir/file", true},
      {"dir\\file", "dir\\file", false},
      {"cache/", "cache", false},
      {"*/", "cache", false},
      {"./", "x", false},
      {"/", "x", false},
      {"file[1].txt", "file[1].txt", true},
      {"file[1].txt", "file1.txt", false},
      {"{a,b}", "{a,b}", true},
      {"{a,b}", "a", false},
      {"!x", "!x", true},
      {"!x", "y", false},
      {"a.b", "axb", false},
      {"a+(b)|c^$", "a+(b)|c^$", true},
      {"a+", "aa", false},
      {"*.TMP", "x.tmp", false},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt", true},
      {"?", "\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      {"**/x", "a//b/./x/", true},
      {"a/b/c", "a//b/./c/", true},
      {"a/b", "a/c/../b", true},
  };
  for (const Case& c : cases) {
    packageConfig cfg = withPatterns({c.pattern});
    EXPECT_EQ(shouldIgnorePath(c.path, &cfg), c.ignored)
        << "pattern " << quote(c.pattern) << ", path " << quote(c.path);
  }
}

// One matching pattern is enough, whatever its place in the list. "x/y.tmp" stays, because "*" in
// "*.tmp" does not cross the slash.
TEST(ConfigIgnore, AnyPatternIgnoresAndNoneMeansNothingIgnored) {
  packageConfig several = withPatterns({"*.tmp", "cache", "**/.DS_Store"});
  EXPECT_TRUE(shouldIgnorePath("cache", &several));
  EXPECT_TRUE(shouldIgnorePath("x/.DS_Store", &several));
  EXPECT_FALSE(shouldIgnorePath("x/y.tmp", &several));

  // A configuration without patterns and a null configuration give the same answer, so callers may
  // ask before they have a configuration.
  packageConfig none;
  EXPECT_FALSE(shouldIgnorePath("x", &none));
  EXPECT_FALSE(shouldIgnorePath("x", nullptr));
}

TEST(ConfigIgnore, GlobTranslatesToAnAnchoredExpression) {
  // Stars are taken in pairs from the left: "***" is "**" then "*", and "****" is "**" twice. A
  // backslash turns into a slash before anything is escaped, so it can never quote the character
  // after it: "x\." gives "x/\.".
  struct Case {
    std::string glob;
    std::string expression;
  } cases[] = {
      {"***", "^.*[^/]*$"},
      {"****", "^.*.*$"},
      {"a?b", "^a[^/]b$"},
      {"./\\x", "^x$"},
      {"\\\\x", "^/x$"},
      {"x\\.+*?()|[]{}^$", "^x/\\.\\+[^/]*[^/]\\(\\)\\|\\[\\]\\{\\}\\^\\$$"},
      {"caf\xc3\xa9,!#", "^caf\xc3\xa9,!#$"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<re2::RE2>> re = globToRegexp(c.glob);
    ASSERT_OK(re) << c.glob;
    EXPECT_EQ((*re)->pattern(), c.expression) << c.glob;
  }
}

TEST(ConfigIgnore, CompileStopsAtTheFirstRefusedPattern) {
  // The second and third patterns are both unusable, so the message shows which one ended the
  // work. The space before the stray byte is still in that message: trimming is not done at this
  // level.
  Result<std::vector<std::unique_ptr<re2::RE2>>> compiled =
      compileIgnorePatterns({"a", " \xff", std::string(100000, '?')});
  EXPECT_EQ(describe(compiled.error()), "invalid ignore pattern \" \\xff\": invalid UTF-8");
  // An encoded surrogate is no UTF-8 either, though the engine would take it.
  EXPECT_EQ(describe(compileIgnorePatterns({"\xed\xb3\xbf"}).error()),
            "invalid ignore pattern \"\\xed\\xb3\\xbf\": invalid UTF-8");

  Result<std::vector<std::unique_ptr<re2::RE2>>> good = compileIgnorePatterns({"a", "b/**"});
  ASSERT_OK(good);
  ASSERT_EQ(good->size(), 2u);
  EXPECT_TRUE(RE2::FullMatch("b/c", *(*good)[1]));
}

}  // namespace
}  // namespace drelk
