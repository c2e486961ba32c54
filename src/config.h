// A package's config.lua: evaluation, the target root for this platform,
// the ignore patterns, and the script written for a new package.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace re2 {
class RE2;
}

namespace drelk {

// The platform key of this build.
extern const char* const osKey;

// Returned as is by selectTarget for a package switched off on this platform;
// recognised with Error::is.
extern const Error errTargetDisabled;

// A package's hooks: each the program and arguments it runs, a string of
// the script being run by "/bin/sh -c"; empty for none.
struct Hooks {
  std::vector<std::string> afterApply;
  std::vector<std::string> beforeUnlink;
};

// One package's evaluated script.
struct packageConfig {
  packageConfig();
  ~packageConfig();
  packageConfig(packageConfig&&) noexcept;
  packageConfig& operator=(packageConfig&&) noexcept;

  std::map<std::string, std::string> targets;              // platform key -> root, home-expanded
  std::map<std::string, bool> disabled;                    // platform keys switched off
  std::vector<std::string> ignore;                         // trimmed patterns, in order
  std::vector<std::unique_ptr<re2::RE2>> compiledIgnores;  // one per pattern
  Hooks hooks;
  // The keys of the returned table that no field reads, in byte order, as
  // shown: a string key as it is, any other in brackets ("[1]").
  std::vector<std::string> unknownKeys;
};

// One fact of the table drelk that every script sees, and where its value
// came from.
struct Fact {
  const char* name;
  std::optional<std::string> value;  // none: nil in the table
  const char* source;
};

// Runs the script at path in a fresh Lua 5.1 state and reads its table.
// The script sees the global table drelk: the facts that have a value, and
// package (the name of the directory that holds path). The table is
// read-only: a write to it is an error of the script.
Result<packageConfig> loadConfig(const std::string& path, const std::vector<Fact>& facts);
// The target root for osKey, falling back to "default", home-expanded as
// the script was read (packageConfig::targets). Fails with
// errTargetDisabled, "missing target for %s and default", or "target %q
// holds a NUL byte".
Result<std::string> selectTarget(const packageConfig& cfg);
// Writes the first script of a new package, naming targetRoot for osKey and
// as the default. The script appears whole or not at all: it is written and
// synced under a temporary name beside path, then renamed onto path, which
// may hold a regular file (replaced) but nothing else ("%s exists and is not
// a regular file"). On failure the temporary is removed and path is as it
// was, but for a failed sync of the directory after the rename ("fsync
// DIR: reason"), which leaves the new script at path, not yet durable.
// Failures name shown, path unless it is given (a script written where a
// package is made, for the place the package then goes to).
Error writeConfig(const std::string& path, const std::string& targetRoot,
                  const std::string& shown = "");

// Why the system of platform (a platform key, osKey for this one) does
// not read a file at place through a symbolic link; none where it does.
// On "macos": a place in ~/Library/Preferences or ~/Library/Containers, as
// the file system finds it however it is spelled, since macOS 14 and later
// do not read a linked preferences file ("macOS 14 and later do not read a
// linked preferences file"). None without a home.
std::optional<std::string> linkIgnoredAt(std::string_view platform, const std::string& place);

// One entry of a new script's ignore list: its globs (none: the entry is
// only a comment), and the comment after them, which says where they came
// from (written as showPath gives it, so that it stays one line of Lua).
struct IgnoreEntry {
  std::vector<std::string> globs;
  std::string comment;
};
// The first script of a package naming targetRoot for osKey and as the
// default, with ignores as its ignore list (some commented examples when
// there are none).
std::string scriptText(const std::string& targetRoot, const std::vector<IgnoreEntry>& ignores);
// writeConfig with text for the script.
Error writeScript(const std::string& path, const std::string& text, const std::string& shown = "");

// Translates one glob into an anchored expression and compiles it.
Result<std::unique_ptr<re2::RE2>> globToRegexp(const std::string& pattern);
Result<std::vector<std::unique_ptr<re2::RE2>>> compileIgnorePatterns(
    const std::vector<std::string>& patterns);
// True when rel (relative to the files directory) matches a pattern of cfg.
bool shouldIgnorePath(const std::string& rel, const packageConfig* cfg);

}  // namespace drelk
