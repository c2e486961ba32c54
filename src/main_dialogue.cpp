// The stale-link dialogue of apply, and its prune.
#include "main.h"
#include "ops_restore.h"
#include "ops_stale.h"
#include "path.h"
#include "repo.h"

namespace drelk {
namespace {

const char kPromptWithUnlink[] = "action [p=prune, u=unlink, i=ignore]: ";
const char kPromptWithoutUnlink[] = "action [p=prune, i=ignore]: ";

// A false from pruneLink is no error: the place is told as skipped and the caller goes on to the
// next. Only a link really removed reaches changed, which endRun uses to collect the places its
// hooks hear of.
Error prune(const std::string& path, const RepoFiles& repoFiles, const PlaceChanged& changed) {
  TRY_ASSIGN(const bool removed, pruneLink(path, repoFiles));
  if (!removed) return writeOut("skipped " + showPath(path) + ": no longer a stale link\n");
  if (changed) changed(path);
  return writeOut("removed " + showPath(path) + "\n");
}

// An empty repoFile means nothing to report: no line is printed and changed is not called.
Error unlinkOne(const std::string& path, const std::string& repo, const PlaceChanged& changed) {
  TRY_ASSIGN(const std::string repoFile, unlinkStale(path, repo));
  if (repoFile.empty()) return Error::success();
  if (changed) changed(path);
  return writeOut("unlinked " + showPath(path) + " (removed " + showPath(repoFile) + ")\n");
}

// Carries out one answer of the stale-link dialogue.
Error actOnChoice(const std::string& choice, const std::string& path, bool canUnlink,
                  const RepoFiles& repoFiles, const PlaceChanged& changed) {
  // Just pressing return counts as i, so the link stays.
  if (choice.empty() || choice == "i") return Error::success();
  if (choice == "p") return prune(path, repoFiles, changed);
  // Where u was not offered, typing it falls through to the invalid choice line and the link is
  // kept.
  if (choice == "u" && canUnlink) return unlinkOne(path, repoFiles.repo(), changed);
  return writeOut("invalid choice; skipping\n");
}

}  // namespace

Error removeLinks(const Repository& repo, const std::vector<std::string>& paths,
                  const PlaceChanged& changed) {
  if (paths.empty()) return Error::success();
  const RepoFiles repoFiles(repo.path());
  // The first error ends the loop; links already removed stay removed, and a skipped one does not
  // stop it.
  for (const std::string& path : paths) TRY(prune(path, repoFiles, changed));
  return Error::success();
}

Error handleStaleLinks(const Repository& repo, const std::vector<std::string>& stales,
                       const PlaceChanged& changed) {
  if (stales.empty()) return Error::success();
  const RepoFiles repoFiles(repo.path());
  Reader& reader = newReader();
  std::string line;
  for (const std::string& path : stales) {
    TRY(writeOut("stale: " + showPath(path) + "\n"));
    // Without anyone to ask, each link is still listed, but nothing is read or changed.
    if (!mayAsk()) continue;  // kept, as the answer i keeps it
    TRY_ASSIGN(bool canUnlink, staleHasRepoFile(path, repo.path()));
    TRY(writeOut(canUnlink ? kPromptWithUnlink : kPromptWithoutUnlink));
    // A last line without its line feed is not an answer.
    TRY(reader.readLine(line));
    // Case and outer blanks do not matter: " P " becomes "p" and prunes.
    TRY(actOnChoice(trimSpace(toLower(line)), path, canUnlink, repoFiles, changed));
  }
  return Error::success();
}

}  // namespace drelk
