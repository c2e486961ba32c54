// Running a package script in Lua 5.1 and reading its table, and the target root for this platform.
#include "config.h"

#include <re2/re2.h>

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
  bool failed = false;          // the interpreter reported an error
  std::string failure;          // ... with this message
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

}  // namespace

Result<packageConfig> loadConfig(const std::string& path) {
  ScriptRead read;
  read.path = path.c_str();
  const Error ran = runScript(read);
  // What the script printed comes out now, before drelk's next line.
  flushLibraryOutput();
  TRY(ran);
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
  // A path the system takes ends at its first NUL: cut short there, the
  // target would name another directory.
  std::string root = expandHome(it->second);
  if (root.find('\0') != std::string::npos)
    return Error("target " + quote(root) + " holds a NUL byte");
  return root;
}

}  // namespace drelk
