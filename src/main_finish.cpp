// The repository held by one changing command at a time, and what it finished of killed runs.
#include "main.h"
#include "ops_recover.h"

namespace drelk {

Error finishKilledRuns(const std::string& repo) {
  TRY_ASSIGN(const FinishedWork finished, finishLeftWork(repo));
  std::string lines;
  for (const auto& [place, repoFile] : finished.unlinked) {
    lines += "unlinked " + showPath(place) + " (removed " + showPath(repoFile) + ")\n";
  }
  for (const std::string& left : finished.leftAlone) lines += "left as it is: " + left + "\n";
  for (const AdoptWork& work : finished.adopted) lines += adoptedLine(work);
  return writeOut(lines);
}

Result<Fd> holdRepository(const std::string& repo, bool finish) {
  Result<Fd> lock = lockDirectory(repo);
  // No repository yet: nothing in it to change, or to finish.
  if (!lock.ok() && isGone(lock.error())) return Fd();
  if (!lock.ok()) return lock.error();
  if (finish) TRY(finishKilledRuns(repo));
  return lock;
}

}  // namespace drelk
