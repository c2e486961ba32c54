#include "config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"
#include "util.h"

namespace drelk {
namespace {

using testing::CaptureStderr;
using testing::configTemplate;
using testing::ScopedEnv;
using testing::TempDir;
using testing::readFile;
using testing::writeFile;

// The platform key of this build spelled as a Lua table key.
std::string osField() { return std::string("['") + osKey + "']"; }

// A key for a platform other than this build's.
std::string otherPlatform() { return std::string(osKey) == "linux" ? "macos" : "linux"; }

// Scripts are Lua text with "OS" standing for this build's platform key.
std::string withOsKey(std::string script) {
  for (size_t at; (at = script.find("OS")) != std::string::npos;) script.replace(at, 2, osField());
  return script;
}

// A throwaway directory holding the package directory and HOME.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : home_(dir_ / "home"), homeEnv_("HOME", home_) {
    testing::makeDirs(home_);
    testing::makeDirs(dir_ / "pkg");
  }

  std::string scriptPath() const { return dir_ / "pkg/config.lua"; }

  Result<packageConfig> load(const std::string& script) {
    writeFile(scriptPath(), withOsKey(script));
    return loadConfig(scriptPath());
  }

  TempDir dir_;
  std::string home_;
  ScopedEnv homeEnv_;
};

std::string describe(const Error& err) { return err.ok() ? "(ok)" : err.message(); }

// ---- Scripts that fail ----

TEST_F(ConfigTest, FaultyScriptsReportTheirFault) {
  const std::string path = scriptPath();
  struct Case {
    std::string script;
    std::string message;
  } cases[] = {
      {"", "config.lua must return a table"},
      {"local x = 1", "config.lua must return a table"},
      {"return nil", "config.lua must return a table"},
      {"return 5", "config.lua must return a table"},
      {"return 'x'", "config.lua must return a table"},
      {"local c = {target = {OS = '~/x'}}\nreturn c, 1", "config.lua must return a table"},
      {"return {}", "config.target must be a table"},
      {"return {target = '~/x'}", "config.target must be a table"},
      {"return {target = false}", "config.target must be a table"},
      {"return setmetatable({}, {__index = {target = {OS = '~/x'}}})",
       "config.target must be a table"},
      {"return {target = {}}", "config.target is empty"},
      {"return {target = {OS = true}}", "config.target is empty"},
      {"return {target = {OS = 5}}", "config.target is empty"},
      {"return {target = {OS = {}}}", "config.target is empty"},
      {"return {target = {'~/x'}}", "config.target is empty"},
      {"return {target = {[false] = '~/x', [1] = false}}", "config.target is empty"},
      {"return {target = '~/x', ignore = 5}", "config.target must be a table"},
      {"return {target = {}, ignore = 5}", "config.target is empty"},
      {"return {target = {OS = '~/x'}, ignore = '*.tmp'}",
       "config.ignore must be an array of strings"},
      {"return {target = {OS = '~/x'}, ignore = false}",
       "config.ignore must be an array of strings"},
      {"return {target = {OS = '~/x'}, ignore = {a = '*.tmp'}}",
       "config.ignore must be an array of strings"},
      {"return {target = {OS = '~/x'}, ignore = {[true] = '*.tmp'}}",
       "config.ignore must be an array of strings"},
      {"return {target = {OS = '~/x'}, ignore = {5}}", "config.ignore must contain only strings"},
      {"return {target = {OS = '~/x'}, ignore = {'a', false}}",
       "config.ignore must contain only strings"},
      {"return {target = {OS = '~/x'}, ignore = {{'a'}}}",
       "config.ignore must contain only strings"},
      {"return {target = {OS = '~/x'}, ignore = {5, a = 'x'}}",
       "config.ignore must contain only strings"},
      {"return {target = {OS = '~/x'}, ignore = {' '}}",
       "config.ignore cannot contain empty patterns"},
      {"return {target = {OS = '~/x'}, ignore = {''}}",
       "config.ignore cannot contain empty patterns"},
      {"return {target = {OS = '~/x'}, ignore = {' \\t\\n\\v\\f\\r'}}",
       "config.ignore cannot contain empty patterns"},
      // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are white space too.
      {"return {target = {OS = '~/x'}, ignore = {'\\227\\128\\128\\194\\160'}}",
       "config.ignore cannot contain empty patterns"},
      // The first fault in visiting order is the one reported.
      {"return {target = {OS = '~/x'}, ignore = {'a', ' ', 5}}",
       "config.ignore cannot contain empty patterns"},
      {"return {target = {OS = '~/x'}, ignore = {'a', 5, ' '}}",
       "config.ignore must contain only strings"},
      {"return {target = {OS = '~/x'}, ignore = {'ok', '\\255'}}",
       "invalid ignore pattern \"\\xff\": invalid UTF-8"},
      {"return {target = {OS = '~/x'}, ignore = {string.rep('?', 100000)}}",
       "invalid ignore pattern \"" + std::string(100000, '?') +
           "\": pattern too large - compile failed"},
      {"error('boom')", path + ":1: boom"},
      {"error('boom', 0)", "boom"},
      {"\nos.exit(0)", path + ":2: os.exit is not allowed in config.lua"},
      {"error(42, 0)", "42"},
      {"error(1.5, 0)", "1.5"},
      {"error({})", "(error object is a table value)"},
      {"error()", "(error object is a nil value)"},
      {"return {", path + ":1: unexpected symbol near '<eof>'"},
      {"x = = 1", path + ":1: unexpected symbol near '='"},
      {"return {target = {OS = '~/x'}, ignore = {nil .. 'x'}}",
       path + ":1: attempt to concatenate a nil value"},
  };
  for (const Case& c : cases) {
    Result<packageConfig> cfg = load(c.script);
    EXPECT_EQ(describe(cfg.error()), c.message) << withOsKey(c.script);
  }
}

TEST_F(ConfigTest, MissingOrUnreadableScriptGivesTheInterpreterMessage) {
  const std::string missing = dir_ / "nowhere/config.lua";
  EXPECT_EQ(describe(loadConfig(missing).error()),
            "cannot open " + missing + ": " + std::strerror(ENOENT));

  const std::string directory = dir_ / "dir/config.lua";
  testing::makeDirs(directory);
  EXPECT_EQ(describe(loadConfig(directory).error()),
            "cannot read " + directory + ": " + std::strerror(EISDIR));
}

TEST_F(ConfigTest, FailingScriptsPrintNothingOnStandardError) {
  const std::string path = scriptPath();
  struct Case {
    std::string script;
    std::string message;
  } cases[] = {
      {"error('boom')", path + ":1: boom"},
      {"return {", path + ":1: unexpected symbol near '<eof>'"},
      {"return {target = {OS = '~/x'}, ignore = {'\\255'}}",
       "invalid ignore pattern \"\\xff\": invalid UTF-8"},
      {"return {target = {OS = '~/x'}, ignore = {string.rep('?', 100000)}}",
       "invalid ignore pattern \"" + std::string(100000, '?') +
           "\": pattern too large - compile failed"},
  };
  CaptureStderr capture;
  for (const Case& c : cases) EXPECT_EQ(describe(load(c.script).error()), c.message);
  EXPECT_EQ(capture.finish(), "");
}

// ---- Scripts that load ----

TEST_F(ConfigTest, AcceptedScriptsGiveTheirTargetsAndPatterns) {
  using Targets = std::map<std::string, std::string>;
  using Disabled = std::map<std::string, bool>;
  using Patterns = std::vector<std::string>;
  const std::string os = osKey;
  struct Case {
    std::string script;
    Targets targets;
    Disabled disabled;
    Patterns ignore;
  } cases[] = {
      {"local c = {target = {OS = '~/x'}}\nreturn 1, c", {{os, home_ + "/x"}}, {}, {}},
      {"return {target = {OS = false}}", {}, {{os, true}}, {}},
      {"return {target = {default = false}}", {}, {{"default", true}}, {}},
      {"return {target = {OS = '~', default = '/abs', other = false}}",
       {{os, home_}, {"default", "/abs"}}, {{"other", true}}, {}},
      {"return {target = {OS = 'dots', default = ''}}", {{os, "dots"}, {"default", ""}}, {}, {}},
      // Entries that do not count sit beside one that does.
      {"return {target = {'~/y', [2] = false, a = true, b = 5, OS = '~/x'}}",
       {{os, home_ + "/x"}}, {}, {}},
      {"return {target = {OS = '~/x'}, ignore = {}}", {{os, home_ + "/x"}}, {}, {}},
      {"return {target = {OS = '~/x'}, ignore = {'  *.swp  ', '\\t**/a\\n'}}",
       {{os, home_ + "/x"}}, {}, {"*.swp", "**/a"}},
      {"return {target = {OS = '~/x'}, ignore = {'a', nil, 'b'}}",
       {{os, home_ + "/x"}}, {}, {"a", "b"}},
      {"return {target = {OS = '~/x'}, ignore = {[0] = 'x'}}", {{os, home_ + "/x"}}, {}, {"x"}},
      {"return {target = {OS = '~/x'}, ignore = {[-3] = 'n', [1.5] = 'f'}}",
       {{os, home_ + "/x"}}, {}, {"f", "n"}},
      // Only the two fields are read, and never through a metatable.
      {"return {target = {OS = '~/x'}, other = 5,"
       " ignore = setmetatable({}, {__index = {'a'}})}",
       {{os, home_ + "/x"}}, {}, {}},
      // A finalizer that raises while the state closes changes nothing.
      {"local p = newproxy(true)\n"
       "getmetatable(p).__gc = function() error('late') end\n"
       "return {target = {OS = '~/x'}}",
       {{os, home_ + "/x"}}, {}, {}},
  };
  for (const Case& c : cases) {
    Result<packageConfig> cfg = load(c.script);
    ASSERT_TRUE(cfg.ok()) << withOsKey(c.script) << ": " << describe(cfg.error());
    EXPECT_EQ(cfg->targets, c.targets) << withOsKey(c.script);
    EXPECT_EQ(cfg->disabled, c.disabled) << withOsKey(c.script);
    Patterns ignore = cfg->ignore;
    // The hash part comes in no fixed order.
    if (c.script.find("1.5") != std::string::npos) std::sort(ignore.begin(), ignore.end());
    EXPECT_EQ(ignore, c.ignore) << withOsKey(c.script);
    EXPECT_EQ(cfg->compiledIgnores.size(), cfg->ignore.size()) << withOsKey(c.script);
  }
}

TEST_F(ConfigTest, ScriptRunsWithTheStandardLibraries) {
  Result<packageConfig> cfg = load(
      "local root = string.format('%s/%s', os.getenv('HOME'), table.concat({'a', 'b'}, '-'))\n"
      "assert(io and debug and coroutine and package and math.floor(1.5) == 1)\n"
      "return {target = {OS = root}}");
  ASSERT_TRUE(cfg.ok()) << describe(cfg.error());
  EXPECT_EQ(cfg->targets.at(osKey), home_ + "/a-b");
}

// ---- Choosing the target ----

TEST_F(ConfigTest, SelectTargetPrefersThePlatformThenDefault) {
  const std::string missing = "missing target for " + std::string(osKey) + " and default";
  struct Case {
    std::string script;
    std::string root;     // empty when an error is expected
    std::string message;  // the error
  } cases[] = {
      {"return {target = {default = '~/x'}}", home_ + "/x", ""},
      {"return {target = {OS = '~'}}", home_, ""},
      {"return {target = {OS = 'dots'}}", "dots", ""},
      {"return {target = {OS = '/p', default = '/d'}}", "/p", ""},
      {"return {target = {OS = false}}", "", "target disabled for this platform"},
      {"return {target = {OS = false, default = '~/x'}}", "", "target disabled for this platform"},
      {"return {target = {default = false}}", "", missing},
      {"return {target = {default = false, " + otherPlatform() + " = '~/x'}}", "", missing},
      {"return {target = {" + std::string(1, static_cast<char>(std::toupper(osKey[0]))) +
           std::string(osKey + 1) + " = '~/x'}}",
       "", missing},
  };
  for (const Case& c : cases) {
    Result<packageConfig> cfg = load(c.script);
    ASSERT_TRUE(cfg.ok()) << withOsKey(c.script) << ": " << describe(cfg.error());
    Result<std::string> root = selectTarget(*cfg);
    EXPECT_EQ(describe(root.error()), c.message.empty() ? "(ok)" : c.message)
        << withOsKey(c.script);
    if (root.ok()) {
      EXPECT_EQ(*root, c.root) << withOsKey(c.script);
    }
  }
}

TEST_F(ConfigTest, DisabledTargetIsTheOneDistinguishedError) {
  Result<packageConfig> cfg = load("return {target = {OS = false}}");
  ASSERT_TRUE(cfg.ok()) << describe(cfg.error());
  Result<std::string> root = selectTarget(*cfg);
  EXPECT_TRUE(root.error().is(errTargetDisabled));
  EXPECT_EQ(root.error().message(), errTargetDisabled.message());

  Result<std::string> missing = selectTarget(*load("return {target = {default = false}}"));
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().is(errTargetDisabled));
}

TEST_F(ConfigTest, SelectTargetExpandsTheHomeShorthandAgain) {
  packageConfig cfg;
  cfg.targets[osKey] = "~/later";
  Result<std::string> root = selectTarget(cfg);
  ASSERT_TRUE(root.ok()) << describe(root.error());
  EXPECT_EQ(*root, home_ + "/later");
}

// ---- The template ----


TEST_F(ConfigTest, TemplateIsWrittenExactlyAndLoadsBack) {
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
      {"/srv/\x01\x7f\xff" "9", "\"/srv/\\001\\127\\2559\""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeConfig(scriptPath(), c.targetRoot).ok()) << c.targetRoot;
    EXPECT_EQ(readFile(scriptPath()), configTemplate(c.literal)) << c.targetRoot;

    Result<packageConfig> cfg = loadConfig(scriptPath());
    ASSERT_TRUE(cfg.ok()) << describe(cfg.error());
    const std::string expanded = c.literal == "\"~\"" ? home_ : c.targetRoot;
    std::map<std::string, std::string> targets = {{osKey, expanded}, {"default", expanded}};
    EXPECT_EQ(cfg->targets, targets) << c.targetRoot;
    EXPECT_TRUE(cfg->disabled.empty());
    EXPECT_TRUE(cfg->ignore.empty());
    EXPECT_TRUE(cfg->compiledIgnores.empty());
  }
}

TEST_F(ConfigTest, TemplateReadsBackCharactersWithoutALuaEscape) {
  // U+200B ZERO WIDTH SPACE, U+E0001 LANGUAGE TAG and ESC are not printable,
  // so each needs an escape that Lua 5.1 understands.
  const std::string roots[] = {"/srv/\xe2\x80\x8b", "/srv/\xf3\xa0\x80\x81", "/srv/\x1b[0m"};
  for (const std::string& root : roots) {
    ASSERT_TRUE(writeConfig(scriptPath(), root).ok());
    Result<packageConfig> cfg = loadConfig(scriptPath());
    ASSERT_TRUE(cfg.ok()) << describe(cfg.error());
    EXPECT_EQ(cfg->targets.at(osKey), root) << quote(root);
  }
}

TEST_F(ConfigTest, TemplateFileHonoursTheUmaskAndReplacesAnOldFile) {
  const mode_t old = ::umask(027);
  const Error first = writeConfig(scriptPath() + ".new", "/srv/x");
  ::umask(022);
  writeFile(scriptPath(), std::string(5000, 'x'), 0600);
  const Error second = writeConfig(scriptPath(), "/srv/x");
  ::umask(old);

  ASSERT_TRUE(first.ok()) << describe(first);
  EXPECT_EQ(testing::modeOf(scriptPath() + ".new"), 0640u);
  ASSERT_TRUE(second.ok()) << describe(second);
  EXPECT_EQ(readFile(scriptPath()), configTemplate("\"/srv/x\""));
  // Replaced whole, by a file made as a new script is.
  EXPECT_EQ(testing::modeOf(scriptPath()), 0644u);
  const std::string listing = testing::tree(dir_ / "pkg");  // no temporary beside them
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2) << listing;
}

// Writes that fail part-way are shown by the safety tests, with a shim.
TEST_F(ConfigTest, TemplateWriteFailuresNameTheCallAndPath) {
  const std::string inMissingDir = dir_ / "absent/config.lua";
  EXPECT_EQ(describe(writeConfig(inMissingDir, "/srv/x")),
            "open " + inMissingDir + ": no such file or directory");
}

// Renaming the script into place would replace a link, a named pipe or a
// device node rather than write a script.
TEST_F(ConfigTest, TemplateNeverReplacesWhatIsNoRegularFile) {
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

// ---- Ignore patterns ----

packageConfig withPatterns(const std::vector<std::string>& patterns) {
  packageConfig cfg;
  cfg.ignore = patterns;
  Result<std::vector<std::unique_ptr<re2::RE2>>> compiled = compileIgnorePatterns(patterns);
  if (!compiled.ok()) throw std::runtime_error(compiled.error().message());
  cfg.compiledIgnores = std::move(*compiled);
  return cfg;
}

TEST(IgnorePatterns, MatchTheWholeCleanedPath) {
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

TEST(IgnorePatterns, AnyPatternIgnoresAndNoneMeansNothingIgnored) {
  packageConfig several = withPatterns({"*.tmp", "cache", "**/.DS_Store"});
  EXPECT_TRUE(shouldIgnorePath("cache", &several));
  EXPECT_TRUE(shouldIgnorePath("x/.DS_Store", &several));
  EXPECT_FALSE(shouldIgnorePath("x/y.tmp", &several));

  packageConfig none;
  EXPECT_FALSE(shouldIgnorePath("x", &none));
  EXPECT_FALSE(shouldIgnorePath("x", nullptr));
}

TEST(IgnorePatterns, GlobTranslatesToAnAnchoredExpression) {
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
    ASSERT_TRUE(re.ok()) << c.glob << ": " << describe(re.error());
    EXPECT_EQ((*re)->pattern(), c.expression) << c.glob;
  }
}

TEST(IgnorePatterns, CompileStopsAtTheFirstRefusedPattern) {
  Result<std::vector<std::unique_ptr<re2::RE2>>> compiled =
      compileIgnorePatterns({"a", " \xff", std::string(100000, '?')});
  EXPECT_EQ(describe(compiled.error()), "invalid ignore pattern \" \\xff\": invalid UTF-8");
  // An encoded surrogate is no UTF-8 either, though the engine would take it.
  EXPECT_EQ(describe(compileIgnorePatterns({"\xed\xb3\xbf"}).error()),
            "invalid ignore pattern \"\\xed\\xb3\\xbf\": invalid UTF-8");

  Result<std::vector<std::unique_ptr<re2::RE2>>> good = compileIgnorePatterns({"a", "b/**"});
  ASSERT_TRUE(good.ok()) << describe(good.error());
  ASSERT_EQ(good->size(), 2u);
  EXPECT_TRUE(RE2::FullMatch("b/c", *(*good)[1]));
}

// ---- Resources ----

// Run under AddressSanitizer, whose leak check at exit sees any interpreter
// state or text that a way out of loadConfig failed to release.
TEST_F(ConfigTest, ManyLoadsOfGoodAndFailingScriptsReleaseEverything) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"good", true},     {"syntax", false},  {"runtime", false}, {"target", false},
      {"ignore", false},  {"pattern", false}, {"empty", false},   {"missing", false},
      {"nontable", false}, {"gc", true},
  };
  std::map<std::string, std::string> scripts = {
      {"good", "return {target = {OS = '~/x', default = '/y'}, ignore = {'*.tmp', 'a/**'}}"},
      {"syntax", "return {target = "},
      {"runtime", "local t = {}\nfor i = 1, 100 do t[i] = string.rep('x', i) end\nerror(t[50])"},
      {"target", "return {target = 'x'}"},
      {"ignore", "return {target = {OS = '~/x'}, ignore = {'a', 5}}"},
      {"pattern", "return {target = {OS = '~/x'}, ignore = {'a', '\\255'}}"},
      {"empty", "return {target = {1, 2, 3}}"},
      {"nontable", "error({})"},
      {"gc", "local p = newproxy(true)\ngetmetatable(p).__gc = function() error('x') end\n"
             "return {target = {OS = false}}"},
  };
  for (const auto& [name, script] : scripts) writeFile(dir_ / name + ".lua", withOsKey(script));
  for (size_t i = 0; i < 1000; ++i) {
    const Case& c = cases[i % (sizeof cases / sizeof cases[0])];
    Result<packageConfig> cfg = loadConfig(dir_ / c.name + ".lua");
    ASSERT_EQ(cfg.ok(), c.ok) << c.name << ": " << describe(cfg.error());
  }
}

}  // namespace
}  // namespace drelk
