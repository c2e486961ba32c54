// Helpers shared by the unit and command-line tests: a throwaway directory,
// file-system fixtures, a listing of a tree for exact comparisons, capture of
// standard output, and a runner for the built binary.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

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

// One line per entry below root, in byte order of relative path:
//   "d rel", "f rel 0644 content" (content with \n escaped), "l rel -> content",
//   "p rel" (named pipe), "s rel" (socket), "c rel" (device node).
// Compares whole trees exactly in one assertion.
std::string tree(const std::string& root);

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

// Enters a directory for one scope, with PWD to match.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();

 private:
  ScopedEnv pwd_;
  std::string old_;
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

// For a child process that permissions must apply to: becomes user nobody
// (65534), groups and all, when this process is root; nothing to do
// otherwise. False when the switch fails.
bool dropToUnprivileged();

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

}  // namespace drelk::testing
