// Support for the safety tests: the binary under test, runs as an
// unprivileged user, an interactive run over pipes, the write-failure shim,
// and a listing of every regular file's content below a directory.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace drelk::testing {

// Whether runs can be made as a user that permissions apply to: the current
// one when it is not root, else nobody (65534); reason says why not.
bool canRunUnprivileged(std::string& reason);
// Hands everything below root (root included) to the user unprivileged runs
// use; nothing to do when that is the current user.
void giveToUnprivileged(const std::string& root);
// runProgram, as that user; when that is nobody, it runs a copy of the
// binary in a scratch directory it can reach, wherever the build lies.
RunResult runUnprivileged(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& cwd,
                          const std::string& input);

// A run whose standard input and output are pipes, for answering prompts
// only after the program has asked them.
class InteractiveRun {
 public:
  InteractiveRun(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& cwd);
  ~InteractiveRun();
  InteractiveRun(const InteractiveRun&) = delete;
  InteractiveRun& operator=(const InteractiveRun&) = delete;

  // Reads standard output until it ends with text; false after 10 s or at
  // its end without it.
  bool waitFor(const std::string& text);
  void send(const std::string& text);
  // Sends the signal sig to the program.
  void signal(int sig);
  // Closes standard input and waits for the end, for at most `seconds`
  // (0: no limit); a run still going then is killed and has status -1.
  RunResult finish(int seconds = 0);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string seen_;
};

// The write-failure shim, when this build has one (Linux with glibc).
bool haveWriteFaultShim();
// The environment entries that preload the shim: writes to files below dir
// fail after `after` bytes (at "write", "fsync" or "close"), or reads of them
// (at "read"); mark is created when a fault is injected.
std::map<std::string, std::string> writeFaultEnv(const std::string& dir, size_t after,
                                                 const std::string& at, const std::string& mark);

// The contents of every regular file below root, never following a link.
std::multiset<std::string> regularFileContents(const std::string& root);

}  // namespace drelk::testing
