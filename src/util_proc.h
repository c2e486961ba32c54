// Programs drelk starts and waits for: a package's hooks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util_error.h"

namespace drelk {

// How a program ended: its exit status, or the signal that killed it.
struct ProgramEnd {
  bool killed = false;  // by signal; else it exited with status
  int status = 0;
  int signal = 0;
};

// Runs the program argv[0] with the arguments argv in the directory dir
// and waits for it to end. A name without "/" is looked for on $PATH
// ("/usr/bin:/bin" when it is unset), where a relative entry is taken from
// dir, as a shell in dir would; a name with "/" is taken from dir when it
// is relative. The program gets this process's environment with each of
// env set over it, and PWD set to dir when dir is absolute; it shares the
// standard streams of this process, and starts with every signal's default
// disposition and no signal blocked, whatever this process has. Fails when
// the program cannot be started, after waiting for the child that tried:
// "NAME: not found" (not on $PATH), "NAME: REASON" (it cannot be executed),
// "DIR: REASON" (dir cannot be entered), or "pipe: REASON", "fork: REASON".
Result<ProgramEnd> runAndWait(const std::vector<std::string>& argv, const std::string& dir,
                              const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace drelk
