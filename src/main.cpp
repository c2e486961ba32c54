// The entry point: the command table, the usage and version texts, and the
// one place where an error reaches the user.
#include <new>

#include "main.h"

namespace drelk {

const Error errFindings("the report says what is not in order");

namespace {

const char kUsage[] =
    "drelk: minimal dotfile symlink manager\n"
    "usage:\n"
    "  drelk apply [--prune] [--dry-run] [--backup]\n"
    "  drelk add <path>\n"
    "  drelk unlink <package> [--dry-run] [--keep]\n"
    "  drelk remove <package> [--dry-run] [--keep]\n"
    "  drelk status\n"
    "  drelk check [--porcelain]\n";

Error usage() { return writeOut(kUsage); }

struct Command {
  const char* word;
  Error (*run)(const Args&);
  int failed;  // the exit status of an error: check's is 2, as diff's and cmp's are
};

const Command kCommands[] = {
    {"apply", applyCmd, 1},
    {"add", addCmd, 1},
    {"unlink", unlinkCmd, 1},
    {"remove", removeCmd, 1},
    {"status", [](const Args&) { return statusCmd(); }, 1},  // extra words are ignored
    {"check", checkCmd, 2},
};

// What a command line ends with, and the exit status of its error.
struct Outcome {
  Error error;
  int failed = 1;
};

// Made before it is needed: when it is, there may be no memory to make it.
const Error errNoMemory("not enough memory");

// Runs command; an allocation that fails is its error.
Error runCommand(const Command& command, const Args& args) {
  try {
    return command.run(args);
  } catch (const std::bad_alloc&) {
    return errNoMemory;
  }
}

// Carries out the command line.
Outcome dispatch(int argc, char** argv) {
  const std::string word = argv[1];
  if (word == "-v" || word == "--version") return {writeOut("drelk " DRELK_VERSION "\n")};
  if (word == "-h" || word == "--help" || word == "help") return {usage()};
  for (const Command& command : kCommands) {
    if (word == command.word) {
      return {runCommand(command, Args(argv + 2, argv + argc)), command.failed};
    }
  }
  return {Error("unknown command " + quote(word))};
}

// The exit status of outcome, printing its error line. A report that could
// not be written fails a command that otherwise succeeded.
int finish(Outcome outcome) {
  Error& err = outcome.error;
  if (err.ok() || err.is(errFindings)) {
    if (!outputFailure().ok()) err = outputFailure();
  }
  if (err.ok()) return 0;
  if (err.is(errFindings)) return 1;
  // Nothing is left to tell a failure of standard error to.
  (void)writeErr("drelk: " + err.message() + "\n");
  return outcome.failed;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    // No command word fails even when the usage text is shown.
    const Error shown = usage();
    return shown.ok() ? 1 : finish({shown});
  }
  return finish(dispatch(argc, argv));
}

// An allocation that fails ends the command with its line, never an abort:
// in a command, with the command's exit status of an error.
int runOrRunOutOfMemory(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    (void)writeErr("drelk: not enough memory\n");
    return 1;
  }
}

}  // namespace
}  // namespace drelk

int main(int argc, char** argv) { return drelk::runOrRunOutOfMemory(argc, argv); }
