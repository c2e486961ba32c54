// Running a package script and choosing its target root.
#include "config.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "testutil.h"

namespace drelk {
namespace {

using testing::CaptureStderr;
using testing::ConfigTest;
using testing::describe;
using testing::otherPlatform;
using testing::withOsKey;
using testing::writeFile;

using Config = ConfigTest;

// Runs package scripts through loadConfig, and selectTarget after it, and compares the
// configuration, the chosen root or the error message. Most tests are tables of scripts: load()
// swaps "OS" for this build's platform key, writes the text over the same config.lua and loads it,
// so no row depends on the one before. HOME points into the throwaway directory, which is why
// "~/x" is expected as home_ + "/x". Loading reads and checks the script and expands the home;
// choosing among the targets, and refusing when none fits, comes afterwards in selectTarget.
TEST_F(Config, FaultyScriptsReportTheirFault) {
  // The script as Lua names it in its messages.
  const std::string path = testing::luaScriptName(scriptPath());
  // Rows that fail to parse use this name and rows that fail while running use path, as the helper
  // is asked for the name by kind of fault.
  const std::string inSyntaxError = testing::luaScriptName(scriptPath(), testing::LuaError::syntax);
  // The order of the checks shows where a script has two faults: the returned value first, then
  // target, then ignore, so {target = {}, ignore = 5} is told about its target. The last value
  // returned is the one that counts, hence "return c, 1" fails although c is good. A target entry
  // needs a string key and a string or false as its value; a table holding nothing of that kind is
  // "empty". An ignore table with only string or boolean keys is no array, while {5, a = 'x'} gets
  // as far as its element 5.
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
      {"return {", inSyntaxError + ":1: unexpected symbol near '<eof>'"},
      {"x = = 1", inSyntaxError + ":1: unexpected symbol near '='"},
      {"return {target = {OS = '~/x'}, ignore = {nil .. 'x'}}",
       path + ":1: attempt to concatenate a nil value"},
      {"return {target = {OS = '~/x'}, hooks = 'x'}", "hooks must be a table"},
      {"return {target = {OS = '~/x'}, hooks = {after_apply = 5}}",
       "hooks.after_apply must be a string or a list of strings"},
      {"return {target = {OS = '~/x'}, hooks = {after_apply = {'a', 5}}}",
       "hooks.after_apply must be a string or a list of strings"},
      {"return {target = {OS = '~/x'}, hooks = {before_unlink = {'a', nil, 'b'}}}",
       "hooks.before_unlink must be a string or a list of strings"},
      {"return {target = {OS = '~/x'}, hooks = {before_unlink = {'a', x = 'b'}}}",
       "hooks.before_unlink must be a string or a list of strings"},
      {"return {target = {OS = '~/x'}, hooks = {after_apply = {[1.5] = 'a'}}}",
       "hooks.after_apply must be a string or a list of strings"},
      {"return {target = {OS = '~/x'}, hooks = {after_apply = 'a\\0b'}}",
       "hooks.after_apply holds a NUL byte"},
      {"return {target = {OS = '~/x'}, hooks = {after_aply = 'x'}}",
       "unknown hook \"after_aply\"; the hooks are after_apply and before_unlink"},
      {"return {target = {OS = '~/x'}, hooks = {'x'}}",
       "unknown hook [1]; the hooks are after_apply and before_unlink"},
      // The table drelk is read-only, however a script writes to it.
      {"drelk.host = 'x'", path + ":1: cannot set drelk.host: the table drelk is read-only"},
      {"\ndrelk.fresh = {}", path + ":2: cannot set drelk.fresh: the table drelk is read-only"},
      {"drelk[1] = 1", path + ":1: cannot set drelk.1: the table drelk is read-only"},
      {"rawset(drelk, 'x', 1) return {target = {OS = '~/x'}}",
       "a field was added to the table drelk, which is read-only"},
      {"table.insert(drelk, 1) return {target = {OS = '~/x'}}",
       "a field was added to the table drelk, which is read-only"},
      {"setmetatable(drelk, nil)", path + ":1: cannot change a protected metatable"},
  };
  for (const Case& c : cases) {
    Result<packageConfig> cfg = load(c.script);
    // The error of a successful load reads as "(ok)", so a script accepted by mistake shows up as
    // a wrong message and the remaining rows still run.
    EXPECT_EQ(describe(cfg.error()), c.message) << withOsKey(c.script);
  }
}

TEST_F(Config, MissingOrUnreadableScriptGivesTheInterpreterMessage) {
  const std::string missing = dir_ / "nowhere/config.lua";
  EXPECT_EQ(describe(loadConfig(missing, {}).error()),
            "cannot open " + missing + ": " + std::strerror(ENOENT));

  // A directory in the script's place can be opened but not read, so the fault comes one step
  // later than for a missing file and the message says "read" instead of "open".
  const std::string directory = dir_ / "dir/config.lua";
  testing::makeDirs(directory);
  EXPECT_EQ(describe(loadConfig(directory, {}).error()),
            "cannot read " + directory + ": " + std::strerror(EISDIR));
}

// Errors must reach the user only through the returned Error. RE2 by default logs a pattern it
// cannot compile to standard error, which the row of 100000 question marks would bring to light.
TEST_F(Config, FailingScriptsPrintNothingOnStandardError) {
  // The script as Lua names it in its messages.
  const std::string path = testing::luaScriptName(scriptPath());
  const std::string inSyntaxError = testing::luaScriptName(scriptPath(), testing::LuaError::syntax);
  struct Case {
    std::string script;
    std::string message;
  } cases[] = {
      {"error('boom')", path + ":1: boom"},
      {"return {", inSyntaxError + ":1: unexpected symbol near '<eof>'"},
      {"return {target = {OS = '~/x'}, ignore = {'\\255'}}",
       "invalid ignore pattern \"\\xff\": invalid UTF-8"},
      {"return {target = {OS = '~/x'}, ignore = {string.rep('?', 100000)}}",
       "invalid ignore pattern \"" + std::string(100000, '?') +
           "\": pattern too large - compile failed"},
  };
  // Must stand before the first load, or output of the early rows would escape it. GoogleTest
  // reports failures on standard output, so a failing row does not disturb the final comparison.
  CaptureStderr capture;
  for (const Case& c : cases) EXPECT_EQ(describe(load(c.script).error()), c.message);
  EXPECT_EQ(capture.finish(), "");
}

TEST_F(Config, AcceptedScriptsGiveTheirTargetsAndPatterns) {
  using Targets = std::map<std::string, std::string>;
  using Disabled = std::map<std::string, bool>;
  using Patterns = std::vector<std::string>;
  const std::string os = osKey;
  struct Case {
    std::string script;
    // Strings only, with a leading home shorthand expanded; "dots" and even the empty string are
    // kept as written, without complaint.
    Targets targets;
    // Keys whose value is false. They are left out of targets, so a key is in one map or the
    // other, and a script with nothing but disabled keys still loads.
    Disabled disabled;
    // Trimmed of white space at both ends: '  *.swp  ' gives "*.swp". A nil hole is passed over,
    // and elements under 0, negative or fractional keys count as well.
    Patterns ignore;
  } cases[] = {
      {"local c = {target = {OS = '~/x'}}\nreturn 1, c", {{os, home_ + "/x"}}, {}, {}},
      {"return {target = {OS = false}}", {}, {{os, true}}, {}},
      {"return {target = {default = false}}", {}, {{"default", true}}, {}},
      {"return {target = {OS = '~', default = '/abs', other = false}}",
       {{os, home_}, {"default", "/abs"}},
       {{"other", true}},
       {}},
      {"return {target = {OS = 'dots', default = ''}}", {{os, "dots"}, {"default", ""}}, {}, {}},
      // Entries that do not count sit beside one that does.
      {"return {target = {'~/y', [2] = false, a = true, b = 5, OS = '~/x'}}",
       {{os, home_ + "/x"}},
       {},
       {}},
      {"return {target = {OS = '~/x'}, ignore = {}}", {{os, home_ + "/x"}}, {}, {}},
      {"return {target = {OS = '~/x'}, ignore = {'  *.swp  ', '\\t**/a\\n'}}",
       {{os, home_ + "/x"}},
       {},
       {"*.swp", "**/a"}},
      {"return {target = {OS = '~/x'}, ignore = {'a', nil, 'b'}}",
       {{os, home_ + "/x"}},
       {},
       {"a", "b"}},
      {"return {target = {OS = '~/x'}, ignore = {[0] = 'x'}}", {{os, home_ + "/x"}}, {}, {"x"}},
      {"return {target = {OS = '~/x'}, ignore = {[-3] = 'n', [1.5] = 'f'}}",
       {{os, home_ + "/x"}},
       {},
       {"f", "n"}},
      // Only the two fields are read, and never through a metatable.
      {"return {target = {OS = '~/x'}, other = 5,"
       " ignore = setmetatable({}, {__index = {'a'}})}",
       {{os, home_ + "/x"}},
       {},
       {}},
      // A finalizer that raises while the state closes changes nothing.
      {"local p = newproxy(true)\n"
       "getmetatable(p).__gc = function() error('late') end\n"
       "return {target = {OS = '~/x'}}",
       {{os, home_ + "/x"}},
       {},
       {}},
  };
  for (const Case& c : cases) {
    Result<packageConfig> cfg = load(c.script);
    ASSERT_OK(cfg) << withOsKey(c.script);
    EXPECT_EQ(cfg->targets, c.targets) << withOsKey(c.script);
    EXPECT_EQ(cfg->disabled, c.disabled) << withOsKey(c.script);
    // A copy, sorted just for the row with the key 1.5. Sorting every row would hide a load that
    // mixed up the order of an array.
    Patterns ignore = cfg->ignore;
    // The hash part comes in no fixed order.
    if (c.script.find("1.5") != std::string::npos) std::sort(ignore.begin(), ignore.end());
    EXPECT_EQ(ignore, c.ignore) << withOsKey(c.script);
    // Matching works on the compiled forms, so a pattern without one would be listed but have no
    // effect.
    EXPECT_EQ(cfg->compiledIgnores.size(), cfg->ignore.size()) << withOsKey(c.script);
  }
}

TEST_F(Config, HooksAndUnknownKeysAreRead) {
  using Words = std::vector<std::string>;
  // A hook given as a string is handed to the shell as one command line, while a list is kept word
  // for word: 'a b' stays a single argument and no shell is added. An empty list equals no hook at
  // all.
  struct Case {
    std::string script;
    // An unknown key at the top is collected, not refused, unlike an unknown hook name, which
    // fails the load. Lua walks such keys in no fixed order, so the list has to be sorted to
    // compare equal: "[1]" comes first because "[" is below the lower-case letters. A key that is
    // not a string is shown in brackets.
    Words afterApply, beforeUnlink, unknownKeys;
  } cases[] = {
      {"return {target = {OS = '~/x'}}", {}, {}, {}},
      {"return {target = {OS = '~/x'}, hooks = {after_apply = 'make -C x'}}",
       {"/bin/sh", "-c", "make -C x"},
       {},
       {}},
      {"return {target = {OS = '~/x'}, hooks = {before_unlink = {'a b', 'c'}, after_apply = {}}}",
       {},
       {"a b", "c"},
       {}},
      {"return {target = {OS = '~/x'}, ignroe = {}, description = 'd', [1] = 'x', hooks = {}}",
       {},
       {},
       {"[1]", "description", "ignroe"}},
  };
  for (const Case& c : cases) {
    Result<packageConfig> cfg = load(c.script);
    ASSERT_OK(cfg) << c.script;
    EXPECT_EQ(cfg->hooks.afterApply, c.afterApply) << c.script;
    EXPECT_EQ(cfg->hooks.beforeUnlink, c.beforeUnlink) << c.script;
    EXPECT_EQ(cfg->unknownKeys, c.unknownKeys) << c.script;
  }
}

// The facts with a value, and the package: the directory holding the
// script. A fact without a value, and a field the table does not have,
// read as nil.
TEST_F(Config, ScriptsReadTheTableDrelk) {
  // tostring is needed around the two absent fields because table.concat raises an error on nil.
  // Reading an absent field must not raise, though writing one does.
  Result<packageConfig> cfg = load(
      "return {target = {OS = '~/' .. table.concat({drelk.package, drelk.os, drelk.host, "
      "tostring(drelk.user), tostring(drelk.nope)}, '/')}}");
  ASSERT_OK(cfg);
  // "pkg" is the name of the directory that holds config.lua and "box1" is the host from facts_.
  // The first "nil" is the user, a fact listed without a value; the second is a field that does
  // not exist.
  EXPECT_EQ(cfg->targets.at(osKey), home_ + "/pkg/" + osKey + "/box1/nil/nil");
}

TEST_F(Config, ScriptRunsWithTheStandardLibraries) {
  // The assert turns a missing library into a failed load. os.getenv sees the HOME set by the
  // fixture, so the script builds an absolute path itself and there is no shorthand left to
  // expand. Here "package" is Lua's own library, not a drelk package.
  Result<packageConfig> cfg = load(
      "local root = string.format('%s/%s', os.getenv('HOME'), table.concat({'a', 'b'}, '-'))\n"
      "assert(io and debug and coroutine and package and math.floor(1.5) == 1)\n"
      "return {target = {OS = root}}");
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->targets.at(osKey), home_ + "/a-b");
}

TEST_F(Config, SelectTargetPrefersThePlatformThenDefault) {
  const std::string missing = "missing target for " + std::string(osKey) + " and default";
  // The platform's own key decides when present, even when it is false: a good default does not
  // rescue a disabled platform. A default of false is different, as it merely leaves nothing to
  // choose and gives the "missing" message. Keys are compared exactly, so on Linux the last row
  // writes "Linux" and finds no target.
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
    // Each row has to load, also where no target fits: a script meant for other platforms is
    // valid, and only the selection refuses it.
    ASSERT_OK(cfg) << withOsKey(c.script);
    Result<std::string> root = selectTarget(*cfg);
    EXPECT_EQ(describe(root.error()), c.message.empty() ? "(ok)" : c.message)
        << withOsKey(c.script);
    // The root may be read only on success. The guard lets a row that expects an error, or fails
    // by surprise, pass on to the next one.
    if (root.ok()) {
      EXPECT_EQ(*root, c.root) << withOsKey(c.script);
    }
  }
}

// A caller can tell "switched off here on purpose" from a real fault by asking
// is(errTargetDisabled), with no need to compare texts.
TEST_F(Config, DisabledTargetIsTheOneDistinguishedError) {
  Result<packageConfig> cfg = load("return {target = {OS = false}}");
  ASSERT_OK(cfg);
  Result<std::string> root = selectTarget(*cfg);
  EXPECT_TRUE(root.error().is(errTargetDisabled));
  EXPECT_EQ(root.error().message(), errTargetDisabled.message());

  // The configuration is a temporary that lives until the end of this statement, which is long
  // enough because the result holds a string of its own.
  Result<std::string> missing = selectTarget(*load("return {target = {default = false}}"));
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().is(errTargetDisabled));
}

// The home shorthand is expanded once, as the script is read: the target
// chosen is below the home, and a home that itself begins with "~" is not
// expanded a second time.
TEST_F(Config, SelectTargetGivesTheHomeShorthandExpandedOnce) {
  Result<packageConfig> cfg = load("return {target = {OS = '~/later'}}");
  ASSERT_OK(cfg);
  Result<std::string> root = selectTarget(*cfg);
  ASSERT_OK(root);
  EXPECT_EQ(*root, home_ + "/later");

  // Set before the next load, since that is when the shorthand is expanded. The script's own path
  // comes from dir_, so this odd HOME does not affect finding the file.
  const testing::ScopedEnv home("HOME", "~/h");
  // Loaded anew because the earlier configuration already holds the old home in its target.
  cfg = load("return {target = {OS = '~/later'}}");
  ASSERT_OK(cfg);
  root = selectTarget(*cfg);
  ASSERT_OK(root);
  // Expanding once more would replace the leading "~" of this result again and give "~/h/h/later".
  EXPECT_EQ(*root, "~/h/later");
}

// Run under AddressSanitizer, whose leak check at exit sees any interpreter
// state or text that a way out of loadConfig failed to release.
TEST_F(Config, ManyLoadsOfGoodAndFailingScriptsReleaseEverything) {
  // Each name is a different way out of loadConfig: before any Lua runs, while parsing, while
  // running, while checking the returned table, and on success. "missing" has no entry in scripts,
  // so its file is never written and the load fails on opening it.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"good", true},      {"syntax", false},  {"runtime", false}, {"target", false},
      {"ignore", false},   {"pattern", false}, {"empty", false},   {"missing", false},
      {"nontable", false}, {"gc", true},
  };
  // "nontable" raises a table as its error value; it does not return something other than a table.
  // "gc" raises from a finalizer while the interpreter closes, which must neither fail the load
  // nor cut the release short. "runtime" fails with a string built by the script, so the message
  // has to be taken out before the state goes.
  std::map<std::string, std::string> scripts = {
      {"good", "return {target = {OS = '~/x', default = '/y'}, ignore = {'*.tmp', 'a/**'}}"},
      {"syntax", "return {target = "},
      {"runtime", "local t = {}\nfor i = 1, 100 do t[i] = string.rep('x', i) end\nerror(t[50])"},
      {"target", "return {target = 'x'}"},
      {"ignore", "return {target = {OS = '~/x'}, ignore = {'a', 5}}"},
      {"pattern", "return {target = {OS = '~/x'}, ignore = {'a', '\\255'}}"},
      {"empty", "return {target = {1, 2, 3}}"},
      {"nontable", "error({})"},
      {"gc",
       "local p = newproxy(true)\ngetmetatable(p).__gc = function() error('x') end\n"
       "return {target = {OS = false}}"},
  };
  // All files are written ahead of the loop, which then does nothing but load. "/" binds tighter
  // than "+", so the suffix is added to the joined path.
  for (const auto& [name, script] : scripts) writeFile(dir_ / name + ".lua", withOsKey(script));
  // Ten cases taken in turn give each a hundred loads, and a good script follows a failing one
  // again and again: i = 10 is "good" right after "gc", i = 17 is "missing".
  for (size_t i = 0; i < 1000; ++i) {
    const Case& c = cases[i % (sizeof cases / sizeof cases[0])];
    Result<packageConfig> cfg = loadConfig(dir_ / c.name + ".lua", {});
    // Checking the outcome keeps the leak check meaningful: a script that began to fail earlier
    // than intended would otherwise leave its own way out untested. The first surprise ends the
    // test.
    ASSERT_EQ(cfg.ok(), c.ok) << c.name << ": " << describe(cfg.error());
  }
}

}  // namespace
}  // namespace drelk
