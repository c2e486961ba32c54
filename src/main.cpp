// The entry point: the command table, the usage and version texts, and the
// one place where an error reaches the user.
#include <new>
#include <string_view>

#include "main.h"
#include "ops_note.h"

namespace drelk {

const Error errFindings("the report says what is not in order");

namespace {

const char kUsage[] =
    "drelk: minimal dotfile symlink manager\n"
    "usage:\n"
    "  drelk apply [PKG|PATH]... [--prune] [--dry-run] [--backup] [--no-hooks]\n"
    "  drelk apply --prune-orphans [--dry-run]\n"
    "  drelk add <path> [--package NAME] [--target ROOT]\n"
    "  drelk unlink <package> [--dry-run] [--keep] [--no-hooks]\n"
    "  drelk remove <package> [--dry-run] [--keep] [--no-hooks]\n"
    "  drelk status\n"
    "  drelk check [PKG|PATH]... [--porcelain]\n"
    "  drelk diff [PKG|PATH]...\n"
    "  drelk adopt <path>... [--dry-run]\n"
    "  drelk import-stow [--dry-run] [--dotfiles] [--target DIR] STOW_DIR\n"
    "  drelk facts\n"
    "Every command takes --no-input (or DRELK_NO_INPUT=1): it asks nothing.\n"
    "Run 'drelk <command> --help' for a command's flags, and 'man drelk' for the manual.\n";

Error usage() { return writeOut(kUsage); }

struct Command {
  const char* word;
  Error (*run)(const Args&);
  int failed;  // the exit status of an error: check's is 2, as diff's and cmp's are
  // What "drelk WORD --help" (or -h) prints: the synopsis, what the command
  // does, its flags. None for status, whose words after it are ignored.
  const char* help;
};

const char kApplyHelp[] =
    "usage: drelk apply [PKG|PATH]... [--prune] [--dry-run] [--backup] [--no-hooks]\n"
    "       drelk apply --prune-orphans [--dry-run]\n"
    "Link every file of every package (or of those named) into its target root, then deal\n"
    "with the stale links.\n"
    "\n"
    "  --prune    remove the stale links without asking\n"
    "  --dry-run  print what apply would do, every conflict included, and change nothing\n"
    "  --backup   move what is in the way aside to PLACE.drelk-backup, and link\n"
    "  --prune-orphans\n"
    "             remove the links into the repository that no package makes now\n"
    "             (switched off, ignored, target moved): the links only\n"
    "  --no-hooks\n"
    "             run no after_apply hook\n"
    "  --no-input ask nothing: keep each stale link\n";
const char kAddHelp[] =
    "usage: drelk add <path> [--package NAME] [--target ROOT]\n"
    "Move a file or directory into a package and link it back into place.\n"
    "\n"
    "  --package NAME  the package that takes it, new or existing, unasked\n"
    "  --target ROOT   a new package's target root, unasked\n"
    "  --no-input      ask nothing (needs --package)\n";
const char kUnlinkHelp[] =
    "usage: drelk unlink <package> [--dry-run] [--keep] [--no-hooks]\n"
    "       drelk remove <package> [--dry-run] [--keep] [--no-hooks]\n"
    "Turn a package, or one entry of it (NAME:ENTRY, or a path), back into plain files,\n"
    "then delete it from the repository.\n"
    "\n"
    "  --dry-run  print what would be restored, deleted and removed, and change nothing\n"
    "  --keep     restore the files and leave the repository as it is\n"
    "  --no-hooks\n"
    "             run no before_unlink hook\n";
const char kCheckHelp[] =
    "usage: drelk check [PKG|PATH]... [--porcelain]\n"
    "Report what stands at every place of every package (or of those named), changing nothing;\n"
    "exit 0 when everything is in order, 1 when anything is not, 2 on an error.\n"
    "\n"
    "  --porcelain  one tab-separated line per finding, for scripts\n";
const char kImportHelp[] =
    "usage: drelk import-stow [--dry-run] [--dotfiles] [--target DIR] STOW_DIR\n"
    "Turn each package of a GNU Stow directory into a package of the repository: its tree\n"
    "into PKG/files, its ignore list into config.lua; in place when STOW_DIR is the repository.\n"
    "\n"
    "  --dry-run     print what would be done, and change nothing\n"
    "  --dotfiles    dot-NAME entries become .NAME, as with stow --dotfiles\n"
    "  --target DIR  the target root of the packages (default ~)\n";
const char kFactsHelp[] =
    "usage: drelk facts\n"
    "Print the facts that the table drelk holds in every config.lua, one a line:\n"
    "NAME, VALUE and where the value came from, separated by tabs.\n";

const char kDiffHelp[] =
    "usage: drelk diff [PKG|PATH]...\n"
    "Show how each place that check calls modified differs from its repository file,\n"
    "for the packages named (every package when none is), changing nothing;\n"
    "exit 0 when nothing differs, 1 when something does, 2 on an error.\n";

const char kAdoptHelp[] =
    "usage: drelk adopt <path>... [--dry-run]\n"
    "Take the home's version of each place that check calls modified (or copy) into\n"
    "its package, keep the repository's version beside it as PLACE.drelk-backup,\n"
    "and link the place.\n"
    "\n"
    "  --dry-run  print what adopt would do, and change nothing\n";

const Command kCommands[] = {
    {"apply", applyCmd, 1, kApplyHelp},
    {"add", addCmd, 1, kAddHelp},
    {"unlink", unlinkCmd, 1, kUnlinkHelp},
    {"remove", removeCmd, 1, kUnlinkHelp},
    {"status", [](const Args&) { return statusCmd(); }, 1, nullptr},  // extra words are ignored
    {"check", checkCmd, 2, kCheckHelp},
    {"import-stow", importStowCmd, 1, kImportHelp},
    {"facts", factsCmd, 1, kFactsHelp},
    {"diff", diffCmd, 2, kDiffHelp},
    {"adopt", adoptCmd, 1, kAdoptHelp},
};

// Whether the arguments of a command ask for its help.
bool asksForHelp(const Args& args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// What a command line ends with, and the exit status of its error.
struct Outcome {
  Error error;
  int failed = 1;
};

// Made before it is needed: when it is, there may be no memory to make it.
const Error errNoMemory("not enough memory");

// Runs command; an allocation that fails is its error. The notes of its
// work under way are gone as it ends, and with the last the state
// directory.
Error runCommand(const Command& command, const Args& args) {
  Error result = Error::success();
  try {
    result = command.run(args);
  } catch (const std::bad_alloc&) {
    result = errNoMemory;
  }
  tidyStateDirectory();
  return result;
}

// Takes every "--no-input" after the command word out of argv, which
// holds argc arguments, and asks nothing from then on if there was one.
// Returns how many arguments are left.
int takeNoInput(int argc, char** argv) {
  int kept = 2;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--no-input") {
      askNothing();
    } else {
      argv[kept++] = argv[i];
    }
  }
  return kept;
}

// Carries out the command line.
Outcome dispatch(int argc, char** argv) {
  argc = takeNoInput(argc, argv);
  const std::string word = argv[1];
  if (word == "-v" || word == "--version") return {writeOut("drelk " DRELK_VERSION "\n")};
  if (word == "-h" || word == "--help" || word == "help") return {usage()};
  for (const Command& command : kCommands) {
    if (word != command.word) continue;
    const Args args(argv + 2, argv + argc);
    if (command.help != nullptr && asksForHelp(args)) {
      return {writeOut(std::string(command.help) + "\nSee 'man drelk'.\n")};
    }
    return {runCommand(command, args), command.failed};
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
