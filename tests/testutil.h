// Helpers shared by the unit and command-line tests: the assertion on
// errors, a throwaway directory, file-system fixtures planted and listed in
// one notation for exact comparisons, capture of standard output, runs as
// an unprivileged user, and a runner for the built binary.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util_error.h"

namespace drelk::testing {

// Success for an Error that is success and a Result that holds a value;
// otherwise a failure that shows the error's message.
::testing::AssertionResult isOk(const Error& error);
template <class T>
::testing::AssertionResult isOk(const Result<T>& result) {
  return result.ok() ? ::testing::AssertionSuccess() : isOk(result.error());
}

}  // namespace drelk::testing

// EXPECT_OK(applyPackage(...)); ASSERT_OK(found) where the value is used next.
#define EXPECT_OK(expr) EXPECT_TRUE(::drelk::testing::isOk(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::drelk::testing::isOk(expr))

namespace drelk::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with rel.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Creates parents as needed; the file gets exactly mode (umask aside: chmod'ed).
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);
// A symlink at path holding content; parents created as needed.
void makeLink(const std::string& content, const std::string& path);
std::string readLink(const std::string& path);
// Something is at path (lstat).
bool exists(const std::string& path);
bool isSymlink(const std::string& path);
mode_t modeOf(const std::string& path);  // permission bits, lstat
void removeAll(const std::string& path);
// Makes dir/name/name/... levels deep by descriptors, since the whole path
// may be longer than the system takes, with the links given (name, content)
// at the bottom; returns the bottom's path.
std::string makeChain(const std::string& dir, const std::string& name, int levels,
                      const std::vector<std::pair<std::string, std::string>>& links = {});
// Removes path with all below it, by descriptors, for trees whose paths are
// too long to name.
void removeDeep(const std::string& path);

// One line per entry below root, in byte order of relative path:
//   "d rel", "f rel 0644 content" (content with \n escaped), "l rel -> content",
//   "p rel" (named pipe), "s rel" (socket), "c rel" (device node).
// Compares whole trees exactly in one assertion.
std::string tree(const std::string& root);
// Makes below root what text says in the notation of tree(), one entry a
// line: "d rel", "f rel MODE content", "l rel -> content" and "p rel";
// parents are made as needed, so that setup reads like the assertions.
void plant(const std::string& root, const std::string& text);
// The lines, each ended by a line feed.
std::string lines(const std::vector<std::string>& each);

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Lowers the soft limit of open descriptors for one scope (never raises
// it); the programs run meanwhile inherit it.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit lower = old_;
    lower.rlim_cur = soft < old_.rlim_cur ? soft : old_.rlim_cur;
    setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  struct rlimit old_;
};

// The descriptor limit that leaves exactly free descriptors for this
// process to open.
rlim_t limitLeaving(int free);

// Enters a directory for one scope, with PWD to match.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();

 private:
  ScopedEnv pwd_;
  std::string old_;
};

// A file system mounted at path for one scope (Linux): a tmpfs, or a bind
// mount of source, read-only if asked. Unmounted at the end, lazily, so
// that nothing held open keeps it. error() says why the system refused it.
class ScopedMount {
 public:
  explicit ScopedMount(const std::string& path, const std::string& source = "",
                       bool readOnly = false);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();

 private:
  mode_t old_;
};

// Redirects fd (1 or 2) into a file until finish(), which returns what was
// written; stdio's buffers are flushed at both ends.
class CaptureOutput {
 public:
  explicit CaptureOutput(int fd);
  ~CaptureOutput();
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;
  std::string finish();

 private:
  int fd_;
  int saved_ = -1;
  bool done_ = false;
};

struct CaptureStdout : CaptureOutput {
  CaptureStdout() : CaptureOutput(1) {}
};
struct CaptureStderr : CaptureOutput {
  CaptureStderr() : CaptureOutput(2) {}
};

// Replaces fd 0 with a file holding input until destruction; the reader of
// standard input starts afresh at both ends.
class FeedStdin {
 public:
  explicit FeedStdin(const std::string& input);
  ~FeedStdin();

 private:
  int saved_ = -1;
};

// path as Lua names a script in the message of a runtime or a syntax error:
// whole, or "..." and its end when it is longer than the interpreter shows
// (Lua 5.1: past 52 bytes, or 72 in a syntax error; LuaJIT: the last 56 of
// 60 bytes or more).
enum class LuaError { runtime, syntax };
std::string luaScriptName(const std::string& path, LuaError kind = LuaError::runtime);

// The first script that add writes for a new package, with literal (a Lua
// string literal) as the target root for this platform and the default.
std::string configTemplate(const std::string& literal);

// The binary under test: $DRELK_BIN made absolute, since runProgram
// changes directory before it executes it.
const std::string& drelkBinary();

// Shows a captured stream with its control characters visible.
std::string visible(const std::string& s);

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; 128 + signal when killed
};

// Succeeds when the run printed exactly out and err and ended with status;
// otherwise shows what differs.
::testing::AssertionResult Ran(const RunResult& r, const std::string& out, const std::string& err,
                               int status);

// The user (and group) dropToUnprivileged becomes when this process is root.
constexpr uid_t kUnprivilegedUid = 65534;

// For a child process that permissions must apply to: becomes user nobody
// (kUnprivilegedUid), groups and all, when this process is root; nothing to
// do otherwise. False when the switch fails.
bool dropToUnprivileged();

// Runs fn in a child process as the user dropToUnprivileged makes it, so
// that permission checks bite even when the tests run as root, and returns
// what fn returned; runs it here when this process is not root. None, after
// a failure is added, when the child cannot run it.
std::optional<std::string> callUnprivileged(const std::function<std::string()>& fn);

// Who runs a program: this process's user, or as dropToUnprivileged makes it.
enum class RunAs { self, unprivileged };

// One program run made ready for execve: bin with args in cwd, with exactly
// env as environment (PWD is set to cwd unless env holds it).
class ProgramExec {
 public:
  ProgramExec(const std::string& bin, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& cwd);
  // In a child process: enters cwd and executes the program; exits 126 or
  // 127 when either fails.
  [[noreturn]] void run() const;

 private:
  std::string cwd_;
  std::vector<std::string> argStore_, envStore_;
  std::vector<char*> argv_, envp_;
};

// Runs the binary at bin as ProgramExec does, with input as standard input;
// exits 125 when the run as another user cannot be had.
RunResult runProgram(const std::string& bin, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd,
                     const std::string& input, RunAs as = RunAs::self);
// runProgram with the program's soft limit of address space set to bytes.
RunResult runProgramWithin(rlim_t bytes, const std::string& bin,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& cwd);

// s with every from replaced by to.
std::string replaceAll(std::string s, const std::string& from, const std::string& to);

// One throwaway world: <tmp>/home is HOME, the repository defaults to
// <tmp>/home/.dotfiles (DRELK_REPO unset), and the program runs in HOME.
// Expected texts may use {T} (the temporary directory), {H} (home), {R}
// (repository), {W} (<tmp>/work), {OS} (this platform's key) and {OTHEROS};
// sub() fills them in.
struct World {
  TempDir tmp;
  std::string home = tmp.path() + "/home";
  std::string repo = home + "/.dotfiles";
  std::string cwd = home;
  std::map<std::string, std::string> env{{"HOME", home}};

  // Makes home, with the file-creation mask 022.
  World();

  const std::string& root() const { return tmp.path(); }
  std::string sub(std::string s) const;
  std::string files(const std::string& pkgName) const { return repo + "/" + pkgName + "/files"; }

  // A package directory with the script lua (sub() applied) and an empty
  // files directory.
  void pkg(const std::string& name, const std::string& lua) const;
  // A package whose script targets targetRoot on this platform, holding the
  // files given by content, relative to files/.
  void package(const std::string& name, const std::string& targetRoot,
               const std::map<std::string, std::string>& fileContents) const;
  void file(const std::string& pkgName, const std::string& rel, const std::string& content,
            mode_t mode = 0644) const;
  // A symbolic link at a path relative to home.
  void link(const std::string& homeRel, const std::string& content) const;

  // The binary under test in cwd with env (and extra), args after sub().
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const;
  RunResult runWith(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra,
                    const std::string& input = "") const;
  ::testing::AssertionResult ran(const RunResult& r, const std::string& out, const std::string& err,
                                 int status) const;
};

}  // namespace drelk::testing
