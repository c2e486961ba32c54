// Running a package script in Lua 5.1 and reading its table, and the target root for this platform.
#include "config.h"

#include <re2/re2.h>

#include <algorithm>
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
constexpr const char kHooksNotTable[] = "hooks must be a table";

// The fields of the returned table that drelk reads.
constexpr const char* kKnownKeys[] = {"target", "ignore", "hooks"};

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
  const std::vector<Fact>* facts = nullptr;
  const char* package = nullptr;
  bool failed = false;  // the interpreter reported an error
  std::string failure;  // ... with this message
  std::string fault;    // the first fault of the returned table
  std::map<std::string, std::string> targets;
  std::map<std::string, bool> disabled;
  std::vector<std::string> ignore;
  Hooks hooks;
  std::vector<std::string> unknownKeys;
};

void noteFault(ScriptRead& out, std::string_view fault) noexcept { out.fault = fault; }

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
      noteFault(out, kIgnoreNotArray);
    } else if (lua_type(L, -1) != LUA_TSTRING) {
      noteFault(out, kIgnoreNotStrings);
    } else if (!notePattern(out, textAt(L, -1))) {
      noteFault(out, kIgnoreEmptyPattern);
    }
    if (!out.fault.empty()) return;
  }
}

// A key of a table as messages show it: a string as it is, anything else
// in brackets ("[1]", "[true]", "[table]"). Leaves the key as it is, so
// that lua_next can go on from it.
std::string keyShown(lua_State* L, int index) noexcept {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      return std::string(textAt(L, index));
    case LUA_TNUMBER: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "[" LUA_NUMBER_FMT "]", lua_tonumber(L, index));
      return buf;
    }
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? "[true]" : "[false]";
    default:
      return std::string("[") + luaL_typename(L, index) + "]";
  }
}

void noteUnknownKey(ScriptRead& out, std::string key) noexcept {
  out.unknownKeys.push_back(std::move(key));
}

// Notes the keys of the returned table at index t that no field reads.
void readUnknownKeys(lua_State* L, int t, ScriptRead& out) {
  for (lua_pushnil(L); lua_next(L, t) != 0; lua_pop(L, 1)) {
    bool known = false;
    if (lua_type(L, -2) == LUA_TSTRING) {
      for (const char* key : kKnownKeys) known = known || textAt(L, -2) == key;
    }
    if (!known) noteUnknownKey(out, keyShown(L, -2));
  }
}

void noteHookWord(std::vector<std::string>& hook, std::string_view word) noexcept {
  hook.emplace_back(word);
}

void noteBadHook(ScriptRead& out, const char* name) noexcept {
  out.fault = std::string("hooks.") + name + " must be a string or a list of strings";
}

void noteNulInHook(ScriptRead& out, const char* name) noexcept {
  out.fault = std::string("hooks.") + name + " holds a NUL byte";
}

void noteUnknownHook(ScriptRead& out, const std::string& shown, bool isString) noexcept {
  out.fault = "unknown hook " + (isString ? quote(shown) : shown) +
              "; the hooks are after_apply and before_unlink";
}

// Reads the hook name at index v: a string, run by the shell, or a list of
// strings (keys 1 to n, none missing), run as it is.
void readHook(lua_State* L, int v, const char* name, std::vector<std::string>& hook,
              ScriptRead& out) {
  if (lua_type(L, v) == LUA_TSTRING) {
    noteHookWord(hook, "/bin/sh");
    noteHookWord(hook, "-c");
    noteHookWord(hook, textAt(L, v));
  } else if (lua_istable(L, v)) {
    const size_t n = lua_objlen(L, v);
    size_t entries = 0;
    for (lua_pushnil(L); lua_next(L, v) != 0; lua_pop(L, 1)) {
      const lua_Number key = lua_type(L, -2) == LUA_TNUMBER ? lua_tonumber(L, -2) : 0;
      const bool inList = key >= 1 && key <= static_cast<lua_Number>(n) &&
                          key == static_cast<lua_Number>(static_cast<size_t>(key));
      if (!inList || lua_type(L, -1) != LUA_TSTRING) {
        noteBadHook(out, name);
        return;
      }
      ++entries;
    }
    if (entries != n) {
      noteBadHook(out, name);
      return;
    }
    for (size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, v, static_cast<int>(i));
      noteHookWord(hook, textAt(L, -1));
      lua_pop(L, 1);
    }
  } else {
    noteBadHook(out, name);
    return;
  }
  for (const std::string& word : hook) {
    if (word.find('\0') != std::string::npos) {
      noteNulInHook(out, name);
      return;
    }
  }
}

// Reads the hooks table at index t, stopping at the first fault.
void readHooks(lua_State* L, int t, ScriptRead& out) {
  for (lua_pushnil(L); lua_next(L, t) != 0; lua_pop(L, 1)) {
    const bool isString = lua_type(L, -2) == LUA_TSTRING;
    std::vector<std::string>* hook = nullptr;
    const char* name = nullptr;
    if (isString && textAt(L, -2) == "after_apply") {
      hook = &out.hooks.afterApply;
      name = "after_apply";
    } else if (isString && textAt(L, -2) == "before_unlink") {
      hook = &out.hooks.beforeUnlink;
      name = "before_unlink";
    } else {
      noteUnknownHook(out, keyShown(L, -2), isString);
      return;
    }
    readHook(L, lua_gettop(L), name, *hook, out);
    if (!out.fault.empty()) return;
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
    noteFault(out, kTargetNotTable);
    return;
  }
  readTargets(L, 2, out);
  if (out.targets.empty() && out.disabled.empty()) {
    noteFault(out, kTargetEmpty);
    return;
  }
  lua_settop(L, 1);
  pushRawField(L, 1, "ignore");
  if (lua_istable(L, 2)) {
    readIgnore(L, 2, out);
  } else if (!lua_isnil(L, 2)) {
    noteFault(out, kIgnoreNotArray);
  }
  if (!out.fault.empty()) return;
  lua_settop(L, 1);
  pushRawField(L, 1, "hooks");
  if (lua_istable(L, 2)) {
    readHooks(L, 2, out);
  } else if (!lua_isnil(L, 2)) {
    noteFault(out, kHooksNotTable);
  }
  if (!out.fault.empty()) return;
  lua_settop(L, 1);
  readUnknownKeys(L, 1, out);
}

// Stands in for os.exit: a script ending the process would end the command
// midway, with its own exit status and no message. The error names the
// script's line, as error() does.
int refuseExit(lua_State* L) { return luaL_error(L, "os.exit is not allowed in config.lua"); }

// The __newindex of the table drelk: every write is the script's error,
// naming the line that wrote.
int refuseWrite(lua_State* L) {
  const int key = lua_type(L, 2);
  luaL_where(L, 1);  // the line of the write, as error() names it
  lua_pushliteral(L, "cannot set drelk.");
  if (key == LUA_TSTRING || key == LUA_TNUMBER) {
    lua_pushvalue(L, 2);
  } else {
    lua_pushstring(L, luaL_typename(L, 2));
  }
  lua_pushliteral(L, ": the table drelk is read-only");
  lua_concat(L, 4);
  return lua_error(L);
}

// Where the registry keeps the table drelk, for the look after the run.
char drelkTableKey;

// Makes the global drelk: an empty table whose fields are read through its
// metatable from the facts, and whose writes fail; the metatable is hidden
// from getmetatable and setmetatable.
void pushFacts(lua_State* L, const ScriptRead& out) {
  lua_newtable(L);  // the facts
  for (const Fact& fact : *out.facts) {
    if (!fact.value) continue;
    lua_pushlstring(L, fact.value->data(), fact.value->size());
    lua_setfield(L, -2, fact.name);
  }
  lua_pushstring(L, out.package);
  lua_setfield(L, -2, "package");
  lua_newtable(L);  // the table drelk
  lua_newtable(L);  // its metatable
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, refuseWrite);
  lua_setfield(L, -2, "__newindex");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, &drelkTableKey);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_setglobal(L, "drelk");
  lua_pop(L, 1);
}

// Whether the table drelk is still empty: rawset and table.insert, which
// pass __newindex by, are caught once the script has run.
bool factsUntouched(lua_State* L) {
  luaL_checkstack(L, 3, "the look at the table drelk");
  lua_pushlightuserdata(L, &drelkTableKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushnil(L);
  const bool empty = lua_next(L, -2) == 0;
  lua_settop(L, empty ? -2 : -4);
  return empty;
}

// Run by lua_cpcall with the ScriptRead as its light userdata argument.
int evaluateScript(lua_State* L) {
  ScriptRead& out = *static_cast<ScriptRead*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  luaL_openlibs(L);
  lua_getglobal(L, "os");
  lua_pushcfunction(L, refuseExit);
  lua_setfield(L, -2, "exit");
  lua_settop(L, 0);
  pushFacts(L, out);
  if (luaL_loadfile(L, out.path) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    noteFailure(L, out);
    return 0;
  }
  if (!factsUntouched(L)) {
    noteFault(out, "a field was added to the table drelk, which is read-only");
    return 0;
  }
  const int returned = lua_gettop(L);
  if (returned == 0 || !lua_istable(L, returned)) {
    noteFault(out, kMustReturnTable);
    return 0;
  }
  // Only the last value counts; dropping the others also frees the stack
  // slots a long return list may have used up.
  if (returned > 1) {
    lua_replace(L, 1);
    lua_settop(L, 1);
  }
  lua_checkstack(L, 8);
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
  if (!out.fault.empty()) return Error(out.fault);
  return Error::success();
}

}  // namespace

Result<packageConfig> loadConfig(const std::string& path, const std::vector<Fact>& facts) {
  ScriptRead read;
  read.path = path.c_str();
  read.facts = &facts;
  const std::string package = baseName(dirName(path));
  read.package = package.c_str();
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
  cfg.hooks = std::move(read.hooks);
  // In byte order: the table's own order is the interpreter's.
  cfg.unknownKeys = std::move(read.unknownKeys);
  std::sort(cfg.unknownKeys.begin(), cfg.unknownKeys.end());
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
  const std::string& root = it->second;  // home-expanded as the script was read
  if (root.find('\0') != std::string::npos)
    return Error("target " + quote(root) + " holds a NUL byte");
  return root;
}

}  // namespace drelk
