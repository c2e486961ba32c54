// loadConfig on generated scripts: it never crashes, leaks or prints, and it
// returns either a packageConfig that keeps its invariants or a known error.
//
// Most inputs drive a generator that writes a one-line script from a small
// grammar (tables, metatables, odd keys and values, several return values,
// raised errors, syntax errors) and works out the exact result the script
// must give; the outcome is compared with it. Inputs whose first byte is a
// multiple of 8 are run as the script text itself, filtered so that it
// cannot loop, grow without bound, print or end the process; for those only
// the invariants and the absence of output are checked.
#include <fcntl.h>
#include <re2/re2.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "fuzz_common.h"
#include "path.h"
#include "util.h"

namespace {

using fuzzcheck::show;

std::string gScript;      // the script path, inside a private directory
int gCapture = -1;        // where standard output and error go during a load
int gSavedOut = -1;
int gSavedErr = -1;

// ---- Reading the fuzz input ----

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  size_t below(size_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(int inEight) { return below(8) < static_cast<size_t>(inEight); }
  std::string take(size_t n) {
    std::string out;
    while (n-- > 0 && pos_ < size_) out += static_cast<char>(data_[pos_++]);
    return out;
  }
  std::string rest() { return take(size_ - pos_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// ---- Lua spelling ----

// A Lua string literal holding exactly text: plain characters as they are,
// every other byte as a decimal escape.
std::string luaString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '.' || c == '/' ||
                       c == '~' || c == '*' || c == '?' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Unicode White_Space, written out apart from the product's table.
bool isWhite(int32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trimWhite(const std::string& text) {
  size_t begin = text.size(), end = 0;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const int32_t cp = fuzzcheck::decodeStrict(text, i, len);
    if (cp < 0 || !isWhite(cp)) {
      begin = std::min(begin, i);
      end = i + len;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string();
}

// ---- What a script must give ----

struct Expected {
  // An error: one of these messages (several when the hash part of a table
  // decides which fault is met first).
  std::set<std::string> errors;
  // Success: the exact maps, the patterns of the array part in order, then
  // the others in any order.
  std::map<std::string, std::string> targets;
  std::map<std::string, bool> disabled;
  std::vector<std::string> orderedPatterns;
  std::multiset<std::string> otherPatterns;
  drelk::Hooks hooks;
  std::vector<std::string> unknownKeys;
};

// A generated Lua value together with what the reader makes of it.
enum class Type { nil, boolFalse, boolTrue, number, string, table, function };
struct Value {
  std::string lua;
  Type type = Type::nil;
  std::string text;  // for strings
};

const char* const kWhite[] = {" ", "\t", "\n", "\r", "\v", "\f", "\xc2\xa0", "\xe3\x80\x80",
                              "\xe2\x80\xa8", "\xc2\x85"};

std::string genText(Bytes& in) {
  std::string text;
  if (in.chance(2)) text += kWhite[in.below(10)];
  switch (in.below(6)) {
    case 0: text += "~"; break;
    case 1: text += "~/" + in.take(in.below(6)); break;
    case 2: text += "*.tmp"; break;
    default: text += in.take(in.below(12)); break;
  }
  if (in.chance(2)) text += kWhite[in.below(10)];
  return text;
}

Value genScalar(Bytes& in, bool allowNil) {
  switch (in.below(allowNil ? 8 : 7)) {
    case 0: return {"false", Type::boolFalse, ""};
    case 1: return {"true", Type::boolTrue, ""};
    case 2: return {std::to_string(static_cast<int>(in.below(200)) - 100), Type::number, ""};
    case 3: return {"{}", Type::table, ""};
    case 4: return {"function() end", Type::function, ""};
    case 7: return {"nil", Type::nil, ""};
    default: {
      std::string text = genText(in);
      return {luaString(text), Type::string, text};
    }
  }
}

const char* const kPlatformKeys[] = {"linux", "default", "macos", "Linux", "DEFAULT", ""};

// A target table: string keys (last assignment wins, nil removes), and keys
// that are not strings, which never count.
std::string genTargetTable(Bytes& in, Expected& ex) {
  std::map<std::string, Value> byKey;
  std::string lua = "{";
  const size_t n = in.below(6);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) lua += ", ";
    const Value v = genScalar(in, true);
    switch (in.below(5)) {
      case 0:
        lua += v.lua;  // a positional item
        break;
      case 1:
        lua += "[" + std::to_string(in.below(4)) + "] = " + v.lua;
        break;
      case 2:
        lua += "[true] = " + v.lua;
        break;
      default: {
        const std::string key = in.chance(6) ? kPlatformKeys[in.below(6)] : in.take(in.below(5));
        lua += "[" + luaString(key) + "] = " + v.lua;
        byKey[key] = v;
      }
    }
  }
  for (const auto& [key, v] : byKey) {
    if (v.type == Type::boolFalse) ex.disabled[key] = true;
    if (v.type == Type::string) ex.targets[key] = drelk::expandHome(v.text);
  }
  return lua + "}";
}

// What one entry of the ignore list contributes: a fault message, or a
// pattern; nothing for a hole.
struct IgnoreEntry {
  bool counts = false;
  const char* fault = nullptr;
  std::string pattern;
};

IgnoreEntry judgeIgnore(bool numberKey, const Value& v) {
  IgnoreEntry e;
  if (v.type == Type::nil) return e;
  e.counts = true;
  if (!numberKey) {
    e.fault = "config.ignore must be an array of strings";
  } else if (v.type != Type::string) {
    e.fault = "config.ignore must contain only strings";
  } else {
    e.pattern = trimWhite(v.text);
    if (e.pattern.empty()) e.fault = "config.ignore cannot contain empty patterns";
  }
  return e;
}

// The ignore list: positional items live in the array part and are visited
// first and in order; every keyed entry (distinct keys, none of them 1..n)
// lives in the hash part, visited in no fixed order.
std::string genIgnoreTable(Bytes& in, std::vector<IgnoreEntry>& positional,
                           std::vector<IgnoreEntry>& keyed) {
  std::vector<std::string> entries;
  const size_t n = in.below(5);
  for (size_t i = 0; i < n; ++i) {
    const Value v = genScalar(in, true);
    entries.push_back(v.lua);
    positional.push_back(judgeIgnore(true, v));
  }
  const size_t k = in.below(4);
  for (size_t i = 0; i < k; ++i) {
    const Value v = genScalar(in, true);
    std::string key;
    bool numberKey = true;
    switch (in.below(4)) {
      case 0: key = "[" + std::to_string(-static_cast<int>(i)) + "]"; break;
      case 1: key = "[" + std::to_string(i) + ".5]"; break;
      case 2: key = "[" + std::to_string(n + 1000 + i) + "]"; break;
      default: key = "k" + std::to_string(i), numberKey = false; break;
    }
    entries.push_back(key + " = " + v.lua);
    keyed.push_back(judgeIgnore(numberKey, v));
  }
  return "{" + joinList(entries) + "}";
}

// The outcome of reading the ignore list and compiling its patterns.
void expectIgnore(const std::vector<IgnoreEntry>& positional, const std::vector<IgnoreEntry>& keyed,
                  Expected& ex) {
  for (const IgnoreEntry& e : positional) {
    if (e.counts && e.fault != nullptr) {
      ex.errors = {e.fault};
      return;
    }
  }
  for (const IgnoreEntry& e : keyed) {
    if (e.counts && e.fault != nullptr) ex.errors.insert(e.fault);
  }
  if (!ex.errors.empty()) return;
  const auto refused = [](const std::string& p) {
    return "invalid ignore pattern " + drelk::quote(p) + ": invalid UTF-8";
  };
  for (const IgnoreEntry& e : positional) {
    if (!e.counts) continue;
    if (!fuzzcheck::validUtf8(e.pattern)) {
      ex.errors = {refused(e.pattern)};
      return;
    }
    ex.orderedPatterns.push_back(e.pattern);
  }
  for (const IgnoreEntry& e : keyed) {
    if (!e.counts) continue;
    if (!fuzzcheck::validUtf8(e.pattern)) ex.errors.insert(refused(e.pattern));
    ex.otherPatterns.insert(e.pattern);
  }
}

// One hook's value, and what it gives: the program and its arguments, or
// the fault it is.
std::string genHookValue(Bytes& in, const std::string& name, std::vector<std::string>& words,
                         std::set<std::string>& faults) {
  const std::string malformed = "hooks." + name + " must be a string or a list of strings";
  const std::string withNul = "hooks." + name + " holds a NUL byte";
  const auto noteWords = [&](std::vector<std::string> got) {
    for (const std::string& w : got) {
      if (w.find('\0') != std::string::npos) {
        faults.insert(withNul);
        return;
      }
    }
    words = std::move(got);
  };
  switch (in.below(4)) {
    case 0: {
      const std::string text = genText(in);
      noteWords({"/bin/sh", "-c", text});
      return luaString(text);
    }
    case 1: {
      std::vector<std::string> items, got;
      for (size_t i = in.below(4); i > 0; --i) {
        got.push_back(genText(in));
        items.push_back(luaString(got.back()));
      }
      noteWords(got);
      return "{" + joinList(items) + "}";
    }
    case 2: {
      const Value v = genScalar(in, false);
      if (v.type == Type::string) {
        noteWords({"/bin/sh", "-c", v.text});
      } else if (v.type != Type::table) {
        faults.insert(malformed);  // "{}" is no hook
      }
      return v.lua;
    }
    default: {
      // A list with something else than a string in it, or a key that is
      // no place in a list.
      faults.insert(malformed);
      const char* const lists[] = {"{\"a\", 5}", "{x = \"a\"}", "{\"a\", nil, \"b\"}"};
      return lists[in.below(3)];
    }
  }
}

// The hooks table: entries under distinct names, some of them no hook's.
// Which faulty entry is met first is the interpreter's order.
std::string genHooks(Bytes& in, Expected& ex, std::set<std::string>& faults) {
  if (in.chance(2)) {
    const Value v = genScalar(in, false);
    if (v.type != Type::table) faults.insert("hooks must be a table");
    return v.lua;
  }
  const char* const names[] = {"after_apply", "before_unlink", "after_aply", ""};
  std::vector<std::string> entries;
  std::set<size_t> used;
  for (size_t n = in.below(4); n > 0; --n) {
    const size_t which = in.below(4);
    if (!used.insert(which).second) continue;
    const std::string name = names[which];
    if (which >= 2) {
      // Its value is never looked at.
      std::vector<std::string> words;
      std::set<std::string> unread;
      faults.insert("unknown hook " + drelk::quote(name) +
                    "; the hooks are after_apply and before_unlink");
      entries.push_back("[" + luaString(name) + "] = " + genHookValue(in, name, words, unread));
      continue;
    }
    std::vector<std::string>& slot = which == 0 ? ex.hooks.afterApply : ex.hooks.beforeUnlink;
    entries.push_back("[" + luaString(name) + "] = " + genHookValue(in, name, slot, faults));
  }
  return "{" + joinList(entries) + "}";
}

// The returned table, with its own fields read raw; a metatable's __index
// is never consulted.
std::string genConfigTable(Bytes& in, Expected& ex) {
  std::string targetLua, ignoreLua;
  bool targetIsTable = false;
  const size_t targetForm = in.below(8);
  if (targetForm == 0) {
    // absent
  } else if (targetForm == 1) {
    targetLua = genScalar(in, false).lua;
    if (targetLua == "{}") targetIsTable = true;
  } else {
    targetLua = genTargetTable(in, ex);
    targetIsTable = true;
  }
  std::vector<IgnoreEntry> positional, keyed;
  bool ignoreIsTable = false, ignoreAbsent = false;
  const size_t ignoreForm = in.below(6);
  if (ignoreForm == 0 || ignoreForm == 1) {
    ignoreAbsent = true;
  } else if (ignoreForm == 2) {
    const Value v = genScalar(in, true);
    ignoreLua = v.lua;
    ignoreAbsent = v.type == Type::nil;
    ignoreIsTable = v.type == Type::table;
  } else {
    ignoreLua = genIgnoreTable(in, positional, keyed);
    ignoreIsTable = true;
  }

  std::set<std::string> hookFaults;
  const std::string hooksLua = in.chance(3) ? genHooks(in, ex, hookFaults) : "";

  std::vector<std::string> fields;
  if (!targetLua.empty()) fields.push_back("target = " + targetLua);
  if (!ignoreLua.empty()) fields.push_back("ignore = " + ignoreLua);
  if (!hooksLua.empty()) fields.push_back("hooks = " + hooksLua);
  if (in.chance(2)) {
    fields.push_back("other = " + genScalar(in, false).lua);
    ex.unknownKeys.push_back("other");
  }
  if (in.chance(4) && fields.size() > 1) std::swap(fields.front(), fields.back());
  const std::string own = "{" + joinList(fields) + "}";

  if (!targetIsTable) {
    ex.errors = {"config.target must be a table"};
  } else if (ex.targets.empty() && ex.disabled.empty()) {
    ex.errors = {"config.target is empty"};
  } else if (!ignoreAbsent && !ignoreIsTable) {
    ex.errors = {"config.ignore must be an array of strings"};
  } else {
    expectIgnore(positional, keyed, ex);
    // The hooks are read after the ignore list and before its patterns are
    // compiled.
    const bool readFault = !ex.errors.empty() && ex.errors.begin()->rfind("config.ignore", 0) == 0;
    if (!readFault && !hookFaults.empty()) ex.errors = hookFaults;
  }
  if (in.chance(1)) {
    // Fields reachable only through the metatable do not count.
    return "setmetatable(" + own + ", {__index = {target = {linux = \"/x\"}, ignore = {5}}})";
  }
  return own;
}

// The error for a script whose last value is v, a scalar or an empty table.
std::string lastValueError(const Value& v) {
  return v.type == Type::table ? "config.target must be a table" : "config.lua must return a table";
}

// The whole script, on one line so that positions read ":1:".
std::string genScript(Bytes& in, Expected& ex) {
  const std::string where = gScript + ":1: ";
  std::string prelude;
  switch (in.below(16)) {
    case 0: {
      const std::string msg = in.take(in.below(10));
      prelude = "error(" + luaString(msg) + ") ";
      ex.errors = {where + msg};
      return prelude + "return {}";
    }
    case 1: {
      const std::string msg = in.take(in.below(10));
      ex.errors = {msg};
      return "error(" + luaString(msg) + ", 0) return {}";
    }
    case 2: {
      const int n = static_cast<int>(in.below(100));
      ex.errors = {where + std::to_string(n)};
      return "error(" + std::to_string(n) + ")";
    }
    case 3:
      ex.errors = {"(error object is a table value)"};
      return "error({target = {linux = \"/x\"}})";
    case 4:
      ex.errors = {"(error object is a nil value)"};
      return "error()";
    case 5:
      ex.errors = {"config.lua must return a table"};
      return in.chance(4) ? "local x = 1" : "return";
    case 6: {
      const Value v = genScalar(in, true);
      ex.errors = {lastValueError(v)};
      return "return " + v.lua;
    }
    default:
      break;
  }
  Expected table;
  const std::string t = genConfigTable(in, table);
  switch (in.below(5)) {
    case 0: {
      const Value v = genScalar(in, true);
      ex.errors = {lastValueError(v)};
      return "return " + t + ", " + v.lua;
    }
    case 1:
      ex = table;
      return "return 1, nil, " + t;
    case 2:
      ex = table;
      return "local config = " + t + " return config";
    default:
      ex = table;
      return "return " + t;
  }
}

// ---- Raw scripts ----

// Words whose use could loop, grow without bound, print, read or write
// files, or end the process.
bool harmless(const std::string& src) {
  static const char* const kBanned[] = {
      "while", "repeat", "for", "function", "..", "rep", "format", "gsub", "concat",
      "os", "io", "print", "load", "dofile", "require", "debug", "coroutine", "_G",
      "fenv", "module", "package", "string", "table", "collectgarbage", "newproxy"};
  for (const char* word : kBanned) {
    if (src.find(word) != std::string::npos) return false;
  }
  return true;
}

// ---- Running one script ----

void writeScript(const std::string& text) {
  const int fd = ::open(gScript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fuzzcheck::fail("cannot write the script");
  }
  ::close(fd);
}

// A crash report written while the output is captured still reaches the
// real standard error.
void replayCapture() {
  if (gSavedErr < 0) return;
  char buf[4096];
  ::lseek(gCapture, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(gCapture, buf, sizeof buf)) > 0;) {
    if (::write(gSavedErr, buf, static_cast<size_t>(n)) < 0) break;
  }
}

drelk::Result<drelk::packageConfig> loadQuietly(const std::string& script) {
  ::ftruncate(gCapture, 0);
  ::lseek(gCapture, 0, SEEK_SET);
  gSavedOut = ::dup(1);
  gSavedErr = ::dup(2);
  ::dup2(gCapture, 1);
  ::dup2(gCapture, 2);
  drelk::Result<drelk::packageConfig> result = drelk::loadConfig(gScript, {});
  ::dup2(gSavedOut, 1);
  ::dup2(gSavedErr, 2);
  ::close(gSavedOut);
  ::close(gSavedErr);
  gSavedOut = gSavedErr = -1;
  struct stat st;
  ::fstat(gCapture, &st);
  if (st.st_size != 0) {
    replayCapture();
    fuzzcheck::fail("loadConfig wrote " + std::to_string(st.st_size) + " bytes of output for " +
                    show(script));
  }
  return result;
}

void checkInvariants(const drelk::packageConfig& cfg, const std::string& ctx) {
  for (const auto& [key, root] : cfg.targets) {
    FUZZ_CHECK(cfg.disabled.count(key) == 0, "key " + show(key) + " both set and disabled: " + ctx);
  }
  for (const auto& [key, on] : cfg.disabled) FUZZ_CHECK(on, "a disabled entry that is false: " + ctx);
  FUZZ_CHECK(!cfg.targets.empty() || !cfg.disabled.empty(), "no target and nothing disabled: " + ctx);
  FUZZ_CHECK(cfg.compiledIgnores.size() == cfg.ignore.size(), "one matcher per pattern: " + ctx);
  for (const auto& re : cfg.compiledIgnores) FUZZ_CHECK(re != nullptr, "missing matcher: " + ctx);
  for (const std::string& p : cfg.ignore) {
    FUZZ_CHECK(!p.empty() && trimWhite(p) == p, "untrimmed pattern " + show(p) + ": " + ctx);
  }
}

void checkAgainst(const Expected& ex, const drelk::Result<drelk::packageConfig>& got,
                  const std::string& ctx) {
  if (!ex.errors.empty()) {
    FUZZ_CHECK(!got.ok(), "loaded, expected the error " + show(*ex.errors.begin()) + ": " + ctx);
    FUZZ_CHECK(ex.errors.count(got.error().message()) == 1,
               "error " + show(got.error().message()) + ", expected " + show(*ex.errors.begin()) +
                   (ex.errors.size() > 1 ? " or another fault" : "") + ": " + ctx);
    return;
  }
  FUZZ_CHECK(got.ok(), "failed with " + show(got.ok() ? "" : got.error().message()) + ": " + ctx);
  const drelk::packageConfig& cfg = got.value();
  checkInvariants(cfg, ctx);
  FUZZ_CHECK(cfg.targets == ex.targets, "targets differ: " + ctx);
  FUZZ_CHECK(cfg.disabled == ex.disabled, "disabled keys differ: " + ctx);
  const size_t n = ex.orderedPatterns.size();
  FUZZ_CHECK(cfg.ignore.size() == n + ex.otherPatterns.size(), "pattern count: " + ctx);
  for (size_t i = 0; i < n; ++i) {
    FUZZ_CHECK(cfg.ignore[i] == ex.orderedPatterns[i], "pattern " + show(cfg.ignore[i]) + ": " + ctx);
  }
  const std::multiset<std::string> rest(cfg.ignore.begin() + static_cast<long>(n), cfg.ignore.end());
  FUZZ_CHECK(rest == ex.otherPatterns, "keyed patterns differ: " + ctx);
  FUZZ_CHECK(cfg.hooks.afterApply == ex.hooks.afterApply, "after_apply differs: " + ctx);
  FUZZ_CHECK(cfg.hooks.beforeUnlink == ex.hooks.beforeUnlink, "before_unlink differs: " + ctx);
  FUZZ_CHECK(cfg.unknownKeys == ex.unknownKeys, "unknown keys differ: " + ctx);
}

std::string gDir;

void removeScratch() {
  ::unlink(gScript.c_str());
  ::rmdir(gDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", "/home/fuzz", 1);
  char dir[] = "/tmp/drelk-config-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) fuzzcheck::fail("mkdtemp");
  gDir = dir;
  gScript = gDir + "/config.lua";
  std::atexit(removeScratch);
  const std::string capture = std::string(dir) + "/output";
  gCapture = ::open(capture.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (gCapture < 0) fuzzcheck::fail("cannot open the capture file");
  ::unlink(capture.c_str());
  __sanitizer_set_death_callback(replayCapture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  Bytes in(data, size);
  if (in.next() % 8 == 0) {
    const std::string src = in.rest();
    if (!harmless(src)) return 0;
    writeScript(src);
    const drelk::Result<drelk::packageConfig> got = loadQuietly(src);
    const std::string ctx = "script " + show(src);
    if (got.ok()) {
      checkInvariants(got.value(), ctx);
    } else {
      FUZZ_CHECK(!got.error().message().empty(), "an error without a message: " + ctx);
    }
    return 0;
  }
  Expected ex;
  const std::string src = genScript(in, ex);
  writeScript(src);
  checkAgainst(ex, loadQuietly(src), "script " + show(src));
  return 0;
}
