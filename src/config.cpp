#include "config.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <lua.hpp>

#include "path.h"

namespace drelk {

#if defined(__APPLE__)
const char* const osKey = "macos";
#elif defined(__linux__)
const char* const osKey = "linux";
#else
#error "no platform key for this system"
#endif

const Error errTargetDisabled("target disabled for this platform");

packageConfig::packageConfig() = default;
packageConfig::~packageConfig() = default;
packageConfig::packageConfig(packageConfig&&) noexcept = default;
packageConfig& packageConfig::operator=(packageConfig&&) noexcept = default;

namespace {

constexpr const char kDefaultKey[] = "default";

constexpr const char kMustReturnTable[] = "config.lua must return a table";
constexpr const char kTargetNotTable[] = "config.target must be a table";
constexpr const char kTargetEmpty[] = "config.target is empty";
constexpr const char kIgnoreNotArray[] = "config.ignore must be an array of strings";
constexpr const char kIgnoreNotStrings[] = "config.ignore must contain only strings";
constexpr const char kIgnoreEmptyPattern[] = "config.ignore cannot contain empty patterns";

// ---- Evaluating the script ----
//
// Debian's liblua5.1 raises errors with longjmp, which skips C++ destructors.
// So every Lua call that can raise (opening the libraries, loading, running,
// pushing a string, even an allocation that lets a finalizer run) happens in
// one function run by lua_cpcall. It writes what it reads into a ScriptRead
// that lives in loadConfig's frame, beyond the reach of any jump, and keeps no
// object with a destructor alive across a Lua call. The helpers that copy
// texts into the ScriptRead are noexcept: an allocation failure there ends
// the process instead of unwinding through the interpreter's C frames.

struct ScriptRead {
  const char* path = nullptr;
  bool failed = false;      // the interpreter reported an error
  std::string failure;      // ... with this message
  const char* fault = nullptr;  // the first fault of the returned table
  std::map<std::string, std::string> targets;
  std::map<std::string, bool> disabled;
  std::vector<std::string> ignore;
};

// The message of the error object on top of the stack, without asking the
// interpreter to convert anything (a conversion could raise again).
void noteFailure(lua_State* L, ScriptRead& out) noexcept {
  out.failed = true;
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      size_t len = 0;
      const char* text = lua_tolstring(L, -1, &len);
      out.failure.assign(text, len);
      return;
    }
    case LUA_TNUMBER: {
      char buf[64];
      std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, lua_tonumber(L, -1));
      out.failure = buf;
      return;
    }
    default:
      out.failure = "(error object is a ";
      out.failure += luaL_typename(L, -1);
      out.failure += " value)";
      return;
  }
}

std::string_view textAt(lua_State* L, int index) {
  size_t len = 0;
  const char* text = lua_tolstring(L, index, &len);
  return {text, len};
}

void noteTarget(ScriptRead& out, std::string_view key, std::string_view root) noexcept {
  out.targets[std::string(key)] = expandHome(std::string(root));
}

void noteDisabled(ScriptRead& out, std::string_view key) noexcept {
  out.disabled[std::string(key)] = true;
}

// False when nothing is left of the pattern after trimming.
bool notePattern(ScriptRead& out, std::string_view pattern) noexcept {
  std::string trimmed = trimSpace(pattern);
  if (trimmed.empty()) return false;
  out.ignore.push_back(std::move(trimmed));
  return true;
}

bool isFalse(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TBOOLEAN && !lua_toboolean(L, index);
}

// Reads the target table at index t. Entries under keys that are not strings,
// and values that are neither a string nor false, do not count.
void readTargets(lua_State* L, int t, ScriptRead& out) {
  for (lua_pushnil(L); lua_next(L, t) != 0; lua_pop(L, 1)) {
    if (lua_type(L, -2) != LUA_TSTRING) continue;
    if (isFalse(L, -1)) {
      noteDisabled(out, textAt(L, -2));
    } else if (lua_type(L, -1) == LUA_TSTRING) {
      noteTarget(out, textAt(L, -2), textAt(L, -1));
    }
  }
}

// Reads the ignore table at index t, stopping at the first faulty entry.
// lua_next visits the array part first, so a fault there is the one reported.
void readIgnore(lua_State* L, int t, ScriptRead& out) {
  for (lua_pushnil(L); lua_next(L, t) != 0; lua_pop(L, 1)) {
    if (lua_type(L, -2) != LUA_TNUMBER) {
      out.fault = kIgnoreNotArray;
    } else if (lua_type(L, -1) != LUA_TSTRING) {
      out.fault = kIgnoreNotStrings;
    } else if (!notePattern(out, textAt(L, -1))) {
      out.fault = kIgnoreEmptyPattern;
    }
    if (out.fault != nullptr) return;
  }
}

// Pushes table[key] without consulting a metatable.
void pushRawField(lua_State* L, int table, const char* key) {
  lua_pushstring(L, key);
  lua_rawget(L, table);
}

// The returned table is at index 1, alone on the stack.
void readReturnedTable(lua_State* L, ScriptRead& out) {
  pushRawField(L, 1, "target");
  if (!lua_istable(L, 2)) {
    out.fault = kTargetNotTable;
    return;
  }
  readTargets(L, 2, out);
  if (out.targets.empty() && out.disabled.empty()) {
    out.fault = kTargetEmpty;
    return;
  }
  lua_settop(L, 1);
  pushRawField(L, 1, "ignore");
  if (lua_isnil(L, 2)) return;
  if (!lua_istable(L, 2)) {
    out.fault = kIgnoreNotArray;
    return;
  }
  readIgnore(L, 2, out);
}

// Stands in for os.exit: a script ending the process would end the command
// midway, with its own exit status and no message. The error names the
// script's line, as error() does.
int refuseExit(lua_State* L) { return luaL_error(L, "os.exit is not allowed in config.lua"); }

// Run by lua_cpcall with the ScriptRead as its light userdata argument.
int evaluateScript(lua_State* L) {
  ScriptRead& out = *static_cast<ScriptRead*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  luaL_openlibs(L);
  lua_getglobal(L, "os");
  lua_pushcfunction(L, refuseExit);
  lua_setfield(L, -2, "exit");
  lua_settop(L, 0);
  if (luaL_loadfile(L, out.path) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    noteFailure(L, out);
    return 0;
  }
  const int returned = lua_gettop(L);
  if (returned == 0 || !lua_istable(L, returned)) {
    out.fault = kMustReturnTable;
    return 0;
  }
  // Only the last value counts; dropping the others also frees the stack
  // slots a long return list may have used up.
  if (returned > 1) {
    lua_replace(L, 1);
    lua_settop(L, 1);
  }
  lua_checkstack(L, 4);
  readReturnedTable(L, out);
  return 0;
}

struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};
using StatePtr = std::unique_ptr<lua_State, StateCloser>;

// Evaluates the script at out.path in a fresh state, closed before returning.
Error runScript(ScriptRead& out) {
  StatePtr state(luaL_newstate());
  if (!state) return Error("cannot create a lua state: not enough memory");
  if (lua_cpcall(state.get(), evaluateScript, &out) != 0) {
    // An error outside the script's own run: out of memory, or a finalizer
    // raising while the table was read.
    noteFailure(state.get(), out);
  }
  if (out.failed) return Error(out.failure);
  if (out.fault != nullptr) return Error(out.fault);
  return Error::success();
}

// ---- Ignore patterns ----

bool isRegexpSpecial(char c) {
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')':
    case '|': case '[': case ']': case '{': case '}': case '^': case '$':
      return true;
    default:
      return false;
  }
}

// The pattern after the separator and leading-anchor preparation.
std::string preparePattern(const std::string& pattern) {
  std::string p = pattern;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (hasPrefix(p, "./")) p.erase(0, 2);
  if (hasPrefix(p, "/")) p.erase(0, 1);
  return p;
}

// Bytes other than "*" and "?" are copied one by one: the bytes of a
// multi-byte character are never special, so the character passes whole.
std::string translateGlob(const std::string& glob) {
  std::string expr = "^";
  for (size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      expr += ".*";
      ++i;
    } else if (c == '*') {
      expr += "[^/]*";
    } else if (c == '?') {
      expr += "[^/]";
    } else {
      if (isRegexpSpecial(c)) expr += '\\';
      expr += c;
    }
  }
  expr += '$';
  return expr;
}

// RE2 parses negated classes such as [^/] so that they match a line feed,
// and never_nl stays off so that nothing strips it again; "." leaves the
// line feed out while dot_nl is off. A pattern that is not valid UTF-8 fails
// the load as an invalid ignore pattern instead of being matched byte-wise.
RE2::Options matcherOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  options.set_never_nl(false);
  options.set_longest_match(false);
  options.set_log_errors(false);  // the error is returned, never printed
  return options;
}

// ---- The template ----

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void appendDecimalEscape(std::string& out, unsigned char byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(byte));
  out += buf;
}

void appendUtf8Escapes(std::string& out, char32_t r) {
  unsigned char bytes[4];
  size_t n = 0;
  if (r < 0x80) {
    bytes[n++] = static_cast<unsigned char>(r);
  } else if (r < 0x800) {
    bytes[n++] = static_cast<unsigned char>(0xC0 | (r >> 6));
    bytes[n++] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    bytes[n++] = static_cast<unsigned char>(0xE0 | (r >> 12));
    bytes[n++] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
    bytes[n++] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  } else {
    bytes[n++] = static_cast<unsigned char>(0xF0 | (r >> 18));
    bytes[n++] = static_cast<unsigned char>(0x80 | ((r >> 12) & 0x3F));
    bytes[n++] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
    bytes[n++] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  }
  for (size_t i = 0; i < n; ++i) appendDecimalEscape(out, bytes[i]);
}

// The %q form of text as a Lua 5.1 string literal. Lua 5.1 knows the escapes
// \a \b \f \n \r \t \v \\ \" but reads "\x41" or "\u00a0" as plain letters,
// so those are rewritten as decimal byte escapes ("\065", "\194\160"); the
// script then reads back exactly the text that was written.
std::string luaQuote(const std::string& text) {
  const std::string quoted = quote(text);
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
      out += quoted[i];
      continue;
    }
    const char kind = quoted[i + 1];
    const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || i + 2 + digits > quoted.size()) {
      out.append(quoted, i, 2);
      ++i;
      continue;
    }
    char32_t value = 0;
    for (size_t d = 0; d < digits; ++d) value = value * 16 + static_cast<char32_t>(hexValue(quoted[i + 2 + d]));
    if (kind == 'x') {
      appendDecimalEscape(out, static_cast<unsigned char>(value));
    } else {
      appendUtf8Escapes(out, value);
    }
    i += 1 + digits;
  }
  return out;
}

std::string templateText(const std::string& prettyTarget) {
  const std::string literal = luaQuote(prettyTarget);
  std::string text;
  text += "---@class DrelkConfig\n";
  text += "---@field target table<string, string|boolean>\n";
  text += "---@field ignore? string[]\n";
  text += "\n";
  text += "---@type DrelkConfig\n";
  text += "local config = {\n";
  text += "\ttarget = {\n";
  text += "\t\t" + std::string(osKey) + " = " + literal + ",\n";
  text += "\t\tdefault = " + literal + ",\n";
  text += "\t},\n";
  text += "\tignore = {\n";
  text += "\t\t-- \"**/.DS_Store\",\n";
  text += "\t\t-- \"**/*.tmp\",\n";
  text += "\t\t-- \"cache/**\",\n";
  text += "\t},\n";
  text += "}\n";
  text += "\n";
  text += "return config\n";
  return text;
}

// Writes text to fd, makes it durable and closes fd; failures name path.
Error writeWhole(Fd& fd, const std::string& path, std::string_view text) {
  TRY(writeAll(fd.get(), text, path));
  if (const int err = syncToDisk(fd.get()); err != 0) return Error::fromErrno("fsync", path, err);
  if (const int err = fd.close(); err != 0) return Error::fromErrno("close", path, err);
  return Error::success();
}

// A path that is not valid UTF-8, made valid for the UTF-8 matchers: each
// byte that is not part of a valid sequence becomes one lone surrogate
// (U+DC80 to U+DCFF, as RE2 reads them), so that it counts as one character
// for "*", "**" and "?". No pattern can name a surrogate (such a pattern is
// not UTF-8 and is refused), so a stray byte matches nothing else. Valid
// text is returned unchanged.
std::string matchableText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t size;
    const bool bad = decodeUtf8(text, i, size) == kBadRune && size == 1;
    if (bad && out.empty()) out.assign(text, 0, i);
    if (bad) {
      const unsigned char byte = static_cast<unsigned char>(text[i]);
      out += '\xED';
      out += static_cast<char>(0xB0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    } else if (!out.empty()) {
      out.append(text, i, size);
    }
    i += size;
  }
  return out.empty() ? text : out;
}

}  // namespace

Result<packageConfig> loadConfig(const std::string& path) {
  ScriptRead read;
  read.path = path.c_str();
  TRY(runScript(read));
  TRY_ASSIGN(auto compiled, compileIgnorePatterns(read.ignore));
  packageConfig cfg;
  cfg.targets = std::move(read.targets);
  cfg.disabled = std::move(read.disabled);
  cfg.ignore = std::move(read.ignore);
  cfg.compiledIgnores = std::move(compiled);
  return cfg;
}

Result<std::string> selectTarget(const packageConfig& cfg) {
  if (cfg.disabled.count(osKey) != 0) return errTargetDisabled;
  auto it = cfg.targets.find(osKey);
  if (it == cfg.targets.end()) it = cfg.targets.find(kDefaultKey);
  if (it == cfg.targets.end()) {
    return Error("missing target for " + std::string(osKey) + " and default");
  }
  return expandHome(it->second);
}

Error writeConfig(const std::string& path, const std::string& targetRoot) {
  const std::string content = templateText(compressHome(targetRoot));
  // The rename below would replace whatever is at path: only a script may go.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error(path + " exists and is not a regular file");
  }
  // A script cut short would fail every later apply: it is written whole
  // under a name of its own beside path, then renamed into place.
  std::string tmp;
  TRY_ASSIGN(Fd fd, createBeside(path, 0644, tmp));
  TRY(renameIntoPlace(tmp, path, writeWhole(fd, path, content)));
  return syncDirectory(dirName(path));
}

Result<std::unique_ptr<re2::RE2>> globToRegexp(const std::string& pattern) {
  // RE2 would let an encoded surrogate through, the very code points that
  // stand for stray bytes of a path.
  if (!isValidUtf8(pattern)) return Error("invalid UTF-8");
  static const RE2::Options options = matcherOptions();
  auto re = std::make_unique<re2::RE2>(translateGlob(preparePattern(pattern)), options);
  if (!re->ok()) return Error(re->error());
  return re;
}

Result<std::vector<std::unique_ptr<re2::RE2>>> compileIgnorePatterns(
    const std::vector<std::string>& patterns) {
  std::vector<std::unique_ptr<re2::RE2>> compiled;
  compiled.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    Result<std::unique_ptr<re2::RE2>> re = globToRegexp(pattern);
    if (!re.ok()) return Error::wrap("invalid ignore pattern " + quote(pattern), re.error());
    compiled.push_back(std::move(*re));
  }
  return compiled;
}

bool shouldIgnorePath(const std::string& rel, const packageConfig* cfg) {
  if (cfg == nullptr || cfg->compiledIgnores.empty()) return false;
  const std::string normalized = matchableText(clean(rel));
  for (const auto& re : cfg->compiledIgnores) {
    if (RE2::FullMatch(normalized, *re)) return true;
  }
  return false;
}

}  // namespace drelk
