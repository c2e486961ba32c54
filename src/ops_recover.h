// What the notes of killed runs ask to be finished (ops_note.h), carried
// out by the next command that changes the repository, as far as it is
// certain what each left: every entry a note names is acted on only where
// its path is absolute, lies at or beside a place of the note's repository
// (or in that repository), and is still the entry the note recorded.
// Anything else stays as it is, and is reported.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ops_note.h"
#include "repo.h"
#include "util.h"

namespace drelk {

// What finishing the work of killed runs did that a user is told.
struct FinishedWork {
  // The dialogue's unlinks finished: the place and the repository file.
  std::vector<std::pair<std::string, std::string>> unlinked;
  // The entries a note named that were left as they are, each with why:
  // "PATH: REASON".
  std::vector<std::string> leftAlone;
  // The adopts finished (carryOutAdopt).
  std::vector<AdoptWork> adopted;
};

// Finishes the work that the notes of this machine's killed runs in repo
// describe, and removes their notes; the caller holds the repository's
// lock. A temporary entry beside a place goes where it is the entry the
// run made or the one it swapped out of the place, and what a user had at
// the place, caught at the temporary name by the kill, goes back to the
// place while the place holds the entry made; what was set aside for
// deletion is deleted while its name holds it; the dialogue's unlink is
// carried out while the place holds the link it examined, or ends with the
// deletion of the repository file while the place holds the very copy it
// made and the repository file is as the copy read it, else with the link
// put back (linkOverCopy); a copy giving way to its link again ends as
// linkOverCopy ends, a copy written to since kept at its backup name; an
// adopt is carried
// on (carryOutAdopt) where its repository file lies in repo. The notes of add
// are left for the same add (finishKilledAdd), and those of import-stow for
// import-stow (finishStowImports). A note whose entries fail
// these checks is removed, its entries as they are. Work that fails to be
// finished (a place that may not be written, a full disk) keeps its note
// for a later run, and the rest goes on; this fails only with the failure
// to list the notes or to open, lock or read one (notesLeft).
Result<FinishedWork> finishLeftWork(const std::string& repo);

// Finishes an add of absPath that a kill cut short in repo, taking the
// repository's lock once there is one to finish: makes the new package if it is not made yet, moves
// what is still to move, and links the package back. False when there is none. Its note goes either
// way: an add that cannot be finished as it was asked ends as it would have then, and the next asks
// afresh.
Result<bool> finishKilledAdd(const std::string& absPath, const Repository& repo);

// Finishes the imports of GNU Stow packages that killed runs left in repo,
// each carried on as its note says (carryOutImport), and removes their
// notes; the caller holds the repository's lock. Returns the names of the
// packages finished. Fails with the first failure to list the notes or to
// finish one, whose note then stays for a later run; the imports finished
// before it stay finished.
Result<std::vector<std::string>> finishStowImports(const std::string& repo);

}  // namespace drelk
