// The command handlers, for the entry point (main.cpp), and what they
// share. Only these print: report lines and questions on standard output,
// through util_console.h; main.cpp alone writes the error line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ops_note.h"
#include "repo.h"
#include "util.h"

namespace drelk {

using Args = std::vector<std::string>;

Error applyCmd(const Args& args);   // main_apply.cpp
Error statusCmd();                  // main_status.cpp
Error checkCmd(const Args& args);   // main_check.cpp
Error addCmd(const Args& args);     // main_add.cpp
Error diffCmd(const Args& args);    // main_diff.cpp
Error adoptCmd(const Args& args);   // main_adopt.cpp
Error unlinkCmd(const Args& args);  // main_unlink.cpp
Error removeCmd(const Args& args);  // main_unlink.cpp
Error importStowCmd(const Args& args);  // main_import.cpp
Error factsCmd(const Args& args);       // main_facts.cpp

// The stale links that apply found (main_dialogue.cpp). removeLinks prunes
// each while it is still stale, printing "removed %s", or "skipped %s: no
// longer a stale link" for a place that holds something else now; a place
// that is gone fails, and the links before it stay removed. handleStaleLinks
// prints "stale: %s" and asks about each in turn: prune (as removeLinks
// does), ignore, or unlink where the link's repository file exists
// ("unlinked %s (removed %s)"); it ends at the first failure, the end of
// input before an answer included, and what earlier answers did stays done.
// Where drelk may not ask (mayAsk), each is kept, unasked, after its line.
// Each hears, where given, of every place it changed: a link removed, or
// unlinked.
using PlaceChanged = std::function<void(const std::string&)>;
Error removeLinks(const Repository& repo, const std::vector<std::string>& paths,
                  const PlaceChanged& changed = {});
Error handleStaleLinks(const Repository& repo, const std::vector<std::string>& stales,
                       const PlaceChanged& changed = {});

// One hook of a package, ready to run (main_hooks.cpp).
struct HookCall {
  const char* name;                         // "after_apply", "before_unlink"
  const std::vector<std::string>* program;  // packageConfig::hooks: the program and its arguments
  const Package* pkg;
  std::string repo;
  std::string targetRoot;
  const std::vector<std::string>* changed = nullptr;  // for after_apply: the places changed
};
// Prints "hook PKG NAME", then runs the hook in the package directory with
// DRELK_PACKAGE, DRELK_REPO, DRELK_ROOT and, for after_apply, DRELK_CHANGED:
// a temporary file listing the changed places one per line (as messages
// show them), removed once the hook has ended. Its output passes through.
// Success when it exits with 0; otherwise "PKG: hook NAME exited with N",
// "PKG: hook NAME was killed by signal N" or "PKG: hook NAME could not
// start: REASON". Call it with no note of work under way: a kill of drelk
// or of the hook then leaves nothing for the next run to finish.
Error runHook(const HookCall& call);
// "dry-run: hook PKG NAME", the line of a hook a dry run would run.
std::string dryRunHookLine(const std::string& pkgName, const char* hookName);

// Finishes what the runs of drelk that were killed meanwhile left half done
// in the repository repo (finishLeftWork), before a command changes
// anything, the repository held: prints "unlinked %s (removed %s)" for
// each unlink of the stale-link dialogue it finished, adoptedLine for each
// adopt, and "left as it is: %s: %s" for each entry a note named that it
// left alone (main_finish.cpp).
Error finishKilledRuns(const std::string& repo);
// Takes the repository's lock, which every command that changes the
// repository or its links holds while it works, waiting while another
// holds it; then, with finish, finishKilledRuns. The lock lasts as long as
// the descriptor returned, which holds none where the repository does not
// exist yet. Fails with "open REPO: reason" or "flock REPO: reason".
Result<Fd> holdRepository(const std::string& repo, bool finish);

// What a command returns when its report has said what is not in order (a
// check's findings, a dry run's conflicts, the failures of apply's hooks):
// the command ends with exit status 1 and no error line.
extern const Error errFindings;

// What adopt prints of a place it adopted: "adopted %s", with " (the
// repository's version is kept at %s)" where there is a backup
// (main_adopt.cpp).
std::string adoptedLine(const AdoptWork& work);
// The package of which the file at absPath is a place, modified or a copy:
// one that adopt takes; "" for none (main_adopt.cpp).
Result<std::string> packageAdoptingFrom(Repository& repo, const std::string& absPath);

}  // namespace drelk
