// The work of killed runs, finished before a command changes anything.
#include "main.h"
#include "ops.h"

namespace drelk {

Error finishKilledRuns(const std::string& repo) {
  TRY_ASSIGN(const FinishedWork finished, finishLeftWork(repo));
  std::string lines;
  for (const auto& [place, repoFile] : finished.unlinked) {
    lines += "unlinked " + place + " (removed " + repoFile + ")\n";
  }
  return writeOut(lines);
}

}  // namespace drelk
