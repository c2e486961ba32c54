// The entry point: the command table, the usage and version texts, and the
// one place where an error reaches the user.
#include <new>

#include "main.h"

namespace drelk {
namespace {

const char kUsage[] =
    "drelk: minimal dotfile symlink manager\n"
    "usage:\n"
    "  drelk apply [--prune]\n"
    "  drelk add <path>\n"
    "  drelk unlink <package> [--dry-run]\n"
    "  drelk remove <package> [--dry-run]\n"
    "  drelk status\n";

Error usage() { return writeOut(kUsage); }

struct Command {
  const char* word;
  Error (*run)(const Args&);
};

const Command kCommands[] = {
    {"apply", applyCmd},
    {"add", addCmd},
    {"unlink", unlinkCmd},
    {"remove", removeCmd},
    {"status", [](const Args&) { return statusCmd(); }},  // extra words are ignored
};

// Carries out the command line; success, or the error to end with.
Error dispatch(int argc, char** argv) {
  const std::string word = argv[1];
  if (word == "-v" || word == "--version") return writeOut("drelk " DRELK_VERSION "\n");
  if (word == "-h" || word == "--help" || word == "help") return usage();
  for (const Command& command : kCommands) {
    if (word == command.word) return command.run(Args(argv + 2, argv + argc));
  }
  return Error("unknown command " + quote(word));
}

// The exit status for err, printing its line. A report that could not be
// written fails a command that otherwise succeeded.
int finish(Error err) {
  if (err.ok()) err = outputFailure();
  if (err.ok()) return 0;
  // Nothing is left to tell a failure of standard error to.
  (void)writeErr("drelk: " + err.message() + "\n");
  return 1;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    // No command word fails even when the usage text is shown.
    const Error shown = usage();
    return shown.ok() ? 1 : finish(shown);
  }
  return finish(dispatch(argc, argv));
}

// An allocation that fails ends the command with its line, never an abort.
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
