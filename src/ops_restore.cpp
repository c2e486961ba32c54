// What unlink restores (its plan), the deletions behind the very copies, and the dialogue's unlink.
#include "ops_restore.h"

#include <set>

#include "ops_copy.h"
#include "ops_note.h"
#include "ops_stale.h"
#include "ops_walk.h"
#include "path.h"
#include "repo.h"

namespace drelk {
namespace {

// A place in the target that is the repository entry itself, reached through
// a link among its parents, holds no copy: deleting the repository entry
// afterwards would lose the file, so the restore stops here instead.
Error refuseRepositoryItself(const struct stat& target, const struct stat& source,
                             const std::string& sourcePath, const std::string& targetPath) {
  if (sameEntry(target, source)) {
    return Error("cannot restore " + targetPath + ": it is the repository file " + sourcePath);
  }
  return Error::success();
}

// Whether a directory element of rel below filesDir is not a real directory:
// through a link there the path would lead out of the files directory, and
// the deletion that follows a restore would reach what the link points at.
bool crossesLink(const std::string& filesDir, const std::string& rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    Result<struct stat> st = lstatPath(join(filesDir, rel.substr(0, slash)));
    if (st.ok() && !S_ISDIR(st->st_mode)) return true;
  }
  return false;
}

// The package a restore plan is made for: its files directory as given
// and made absolute, its target root's text and its repository.
struct Restoring {
  const std::string& filesDir;
  const std::string& targetRoot;
  const std::string& repo;
  std::string filesAbs;
};

// What restoring does at the place of the repository entry sourcePath.
Result<RestoreStep> planOne(const std::string& sourcePath, bool isDir,
                            const std::string& targetPath, const Restoring& r) {
  const std::string& filesAbs = r.filesAbs;
  RestoreStep step;
  step.source = sourcePath;
  step.target = targetPath;
  step.isDir = isDir;
  step.repo = r.repo;
  Result<struct stat> st = lstatPath(targetPath);
  if (!st.ok()) {
    if (isGone(st.error()) || (isDir && isNotADirectory(st.error()))) return step;
    return st.error();
  }
  if (isDir) {
    step.kept = S_ISDIR(st->st_mode);
    return step;
  }
  Result<struct stat> source = lstatPath(sourcePath);
  if (source.ok()) TRY(refuseRepositoryItself(*st, *source, sourcePath, targetPath));
  if (S_ISREG(st->st_mode)) {
    TRY_ASSIGN(step.kept, isCopyOf(*st, targetPath, sourcePath));
    return step;
  }
  if (!S_ISLNK(st->st_mode)) return step;
  TRY_ASSIGN(std::string content, readLink(targetPath));
  // A link that reaches the repository entry through other links counts
  // too: the deletion after the restore would take what the place leads to.
  step.restore = ownsLink(filesAbs, linkDestination(targetPath, content)) ||
                 (source.ok() && leadsTo(targetPath, content, *source) != Leads::no);
  step.link = *st;
  step.linkText = std::move(content);
  return step;
}

// The steps of the walk of root, below the files directory; the root is
// entered.
Result<std::vector<RestoreStep>> planWalk(const std::string& root, const Restoring& r) {
  const std::string& filesDir = r.filesDir;
  std::vector<RestoreStep> steps;
  TRY(walk(root, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.path == filesDir) return WalkStep::proceed;
    TRY_ASSIGN(std::string rel, relPath(filesDir, entry.path));
    const bool isDir = entry.type == EntryType::directory;
    TRY_ASSIGN(RestoreStep step, planOne(entry.path, isDir, join(r.targetRoot, rel), r));
    steps.push_back(std::move(step));
    return WalkStep::proceed;
  }));
  return steps;
}

}  // namespace

Result<std::vector<RestoreStep>> planRestore(const PackageView& pkg,
                                             const std::string& relPathArg) {
  const std::string& filesDir = pkg.files;
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  const Restoring r{filesDir, pkg.root.text, pkg.repo.path(), std::move(filesAbs)};
  if (relPathArg.empty()) return planWalk(filesDir, r);
  const std::string rel = clean(relPathArg);
  if (leavesBase(rel) || isAbs(rel) || crossesLink(filesDir, rel)) {
    return Error("invalid relative path " + quote(rel));
  }
  const std::string sourcePath = join(filesDir, rel);
  TRY_ASSIGN(const struct stat st, lstatPath(sourcePath));
  if (S_ISDIR(st.st_mode)) return planWalk(sourcePath, r);
  TRY_ASSIGN(std::string sourceRel, relPath(filesDir, sourcePath));
  TRY_ASSIGN(RestoreStep step, planOne(sourcePath, false, join(r.targetRoot, sourceRel), r));
  return std::vector<RestoreStep>{std::move(step)};
}

Error mayDelete(const std::string& path) {
  TRY(mayWriteIn(dirName(path)));
  return walk(path, [](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.type == EntryType::directory) TRY(mayWriteIn(entry.path));
    return WalkStep::proceed;
  });
}

Result<Restored> restoreOne(const RestoreStep& step, Note* unlinkNote) {
  return replaceWithCopy(step.source, step.target, Examined{step.link, step.linkText}, step.repo,
                         unlinkNote);
}

Error syncPlaces(const std::vector<std::string>& places) {
  std::set<std::string> dirs;
  for (const std::string& place : places) dirs.insert(dirName(place));
  for (const std::string& dir : dirs) TRY(syncDirectory(dir));
  return Error::success();
}

Error deleteRestored(const RestoreStep& step, const Restored& restored) {
  // Anything but the very copy at the place (apply --backup may have moved
  // it aside and linked the place again) leaves nothing to keep the file.
  // What was written to the copy since is the user's, in the copy.
  Result<struct stat> place = lstatPath(step.target);
  if (!place.ok() && !isGone(place.error())) return place.error();
  if (!place.ok() || !sameEntry(*place, restored.copy)) {
    return Error(step.target + " is no longer the copy restored there; " + step.source +
                 " stays in the repository");
  }
  Result<struct stat> followed = statPath(step.source);
  if (!followed.ok() && isGone(followed.error())) {
    // A link among the files whose file went just before (another entry of
    // the package, deleted once its own copy stood): the copy holds what it
    // read, and the link alone is left to go.
    Result<struct stat> entry = lstatPath(step.source);
    if (entry.ok() && S_ISLNK(entry->st_mode)) return removeEntry(step.source);
  }
  TRY_ASSIGN(const struct stat now, followed);
  if (sameContentState(now, restored.source)) return removeEntry(step.source);
  // Written to since the copy read it: what was written is there alone.
  // The place gets its link back, so that a writer reaches the repository
  // file again and the next unlink restores it whole; a copy written to as
  // well holds writes of its own, and is kept beside the place. Left at
  // the place, it would be taken for the user's file, and the repository
  // file deleted with the first writes.
  TRY_ASSIGN(const LinkedBack back,
             linkOverCopy(step.linkText, step.target, NotedEntry::of(step.target, restored.copy),
                          step.source, step.repo));
  return changedWhileRestored(step.source, step.target, back.keptAt);
}

// ---- The stale-link dialogue's unlink ----

Result<std::string> repoPathForTarget(const std::string& targetPath, const std::string& repo) {
  TRY_ASSIGN(const struct stat st, lstatPath(targetPath));
  if (!S_ISLNK(st.st_mode)) return std::string();
  TRY_ASSIGN(std::string content, readLink(targetPath));
  TRY_ASSIGN(std::string dest, absPath(linkDestination(targetPath, content)));
  TRY_ASSIGN(std::string repoAbs, absPath(repo));
  // A file of a package: the files directory itself is none.
  std::optional<PackageSpec> entry = packageFileOf(repoAbs, dest);
  if (!entry || entry->relPath.empty()) return std::string();
  return dest;
}

Result<bool> staleHasRepoFile(const std::string& targetPath, const std::string& repo) {
  TRY_ASSIGN(std::string repoFile, repoPathForTarget(targetPath, repo));
  if (repoFile.empty()) return false;
  Result<struct stat> st = statPath(repoFile);
  if (!st.ok()) {
    if (isGone(st.error())) return false;
    return st.error();
  }
  return true;
}

Result<std::string> unlinkStale(const std::string& targetPath, const std::string& repo) {
  // The link is examined before its repository file is looked up: the copy
  // replaces only the link that named that file.
  TRY_ASSIGN(const struct stat st, lstatPath(targetPath));
  if (!S_ISLNK(st.st_mode)) return std::string();
  TRY_ASSIGN(std::string content, readLink(targetPath));
  TRY_ASSIGN(std::string repoFile, repoPathForTarget(targetPath, repo));
  if (repoFile.empty()) return std::string();
  RestoreStep step;
  step.source = repoFile;
  step.target = targetPath;
  step.restore = true;
  step.link = st;
  step.linkText = content;
  TRY_ASSIGN(step.repo, absPath(repo));
  // Until the repository file is gone, a killed run leaves the next one to
  // finish what the answer asked for (finishLeftWork). An interrupt gives
  // the answer up while its copy does not stand at the place yet.
  Note note;
  TRY_ASSIGN(const Restored restored, restoreOne(step, &note));
  TRY(syncPlaces({step.target}));
  TRY(deleteRestored(step, restored));
  return repoFile;
}

}  // namespace drelk
