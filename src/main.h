// The command handlers, for the entry point (main.cpp), and what they
// share. Only these print: report lines and questions on standard output,
// through util_console.h; main.cpp alone writes the error line.
#pragma once

#include <string>
#include <vector>

#include "util.h"

namespace drelk {

using Args = std::vector<std::string>;

Error applyCmd(const Args& args);   // main_apply.cpp
Error statusCmd();                  // main_status.cpp
Error checkCmd(const Args& args);   // main_check.cpp
Error addCmd(const Args& args);     // main_add.cpp
Error unlinkCmd(const Args& args);  // main_unlink.cpp
Error removeCmd(const Args& args);  // main_unlink.cpp
Error importStowCmd(const Args& args);  // main_import.cpp

// The stale links that apply found (main_dialogue.cpp). removeLinks prunes
// each while it is still stale, printing "removed %s", or "skipped %s: no
// longer a stale link" for a place that holds something else now; a place
// that is gone fails, and the links before it stay removed. handleStaleLinks
// prints "stale: %s" and asks about each in turn: prune (as removeLinks
// does), ignore, or unlink where the link's repository file exists
// ("unlinked %s (removed %s)"); it ends at the first failure, the end of
// input before an answer included, and what earlier answers did stays done.
Error removeLinks(const std::vector<std::string>& paths);
Error handleStaleLinks(const std::vector<std::string>& stales);

// Finishes what the runs of drelk that were killed meanwhile left half done
// in the repository repo (finishLeftWork), before a command changes
// anything: prints "unlinked %s (removed %s)" for each unlink of the
// stale-link dialogue it finished (main_finish.cpp).
Error finishKilledRuns(const std::string& repo);

// What a command returns when its report has said what is not in order (a
// check's findings, a dry run's conflicts): the command ends with exit
// status 1 and no error line.
extern const Error errFindings;

}  // namespace drelk
