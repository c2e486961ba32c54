// The acts of apply's steps (directories, links, backups, relinks) and the one executor of them.
#include "ops_link.h"

#include "config.h"
#include "ops_copy.h"
#include "ops_plan.h"
#include "ops_replace.h"
#include "ops_stale.h"
#include "path.h"

namespace drelk {

Error ensureDir(const std::string& path, mode_t bits, AtPath at) {
  Error made = makeDirectory(path, bits);
  if (made.ok()) return made;
  if (isGone(made) || isNotADirectory(made)) {
    // A parent is missing, or is no directory: the parents first, which
    // name what stands in the way.
    const std::string parent = dirAsWritten(path);
    if (!parent.empty()) {
      TRY(ensureDir(parent, 0755, AtPath::followLink));
      made = makeDirectory(path, bits);
      if (made.ok()) return made;
    }
  }
  if (!isTaken(made)) return made;
  // Someone else may have made it meanwhile; that is as good.
  Result<struct stat> st = at == AtPath::followLink ? statPath(path) : lstatPath(path);
  if (st.ok() && S_ISDIR(st->st_mode)) return Error::success();
  // On the way, the system's own reason names what is in the way.
  if (at == AtPath::followLink) return made;
  return conflictNotADirectory(path);
}

Error linkFile(const std::string& src, const std::string& dst) {
  Error made = makeSymlink(src, dst);
  if (made.ok() || !isTaken(made)) return made;
  std::string content;
  Error read = readLinkAt(kCurrentDir, dst.c_str(), content, dst);
  if (read.ok()) {
    if (content == src) return Error::success();
    return conflictPointsTo(dst, content);
  }
  if (isNotALink(read)) return conflictNotALink(dst);
  return read;
}

namespace {

// Moves what stands at place to name (the first free backup name from
// there on, should name be taken by now, that is no place of the package),
// never replacing anything. Returns the name it went to; fails with the
// rename's failure, and then nothing moved.
Result<std::string> backUp(const std::string& place, const std::string& name,
                           PackagePlaces& places) {
  TRY_ASSIGN(const bool moved, renameUnlessTaken(place, name));
  if (moved) return name;
  for (unsigned n = 0;; ++n) {
    const std::string candidate = backupCandidate(place, n);
    if (candidate == name || places.has(candidate)) continue;
    TRY_ASSIGN(const bool movedThere, renameUnlessTaken(place, candidate));
    if (movedThere) return candidate;
  }
}

// Replaces what stands at p.target, while it is still what the survey saw
// there, in one step: by the link to p.source at a file's place; by an
// empty directory at a directory's, where a link stood, which is removed
// first (as prune removes a stale link, right after the look). False, with
// the place as it was, when it is no longer what was seen.
Result<bool> relink(const Place& p, const std::string& repo) {
  const Examined examined{p.seen, p.linkText};
  if (p.isDir) {
    TRY_ASSIGN(const bool same, isStillExamined(p.target, examined));
    if (!same) return false;
    TRY(removeEntry(p.target));
    TRY(ensureDir(p.target, p.dirBits));
    return true;
  }
  return replaceWithLink(p.source, p.target, examined, repo);
}

}  // namespace

Error carryOut(const Survey& survey, const std::vector<Step>& steps, LinkReport& report,
               const std::function<Error(const StepDone&)>& done) {
  PackagePlaces places(survey);
  for (const Step& step : steps) {
    const Place& p = survey.places[step.place];
    Step::Act act = step.act;
    if (act == Step::Act::conflict) return conflictAt(p);
    if (act == Step::Act::relink) {
      report.moved.push_back(p.target);
      TRY_ASSIGN(const bool replaced, relink(p, survey.repo));
      // It changed: what it is now is kept.
      if (!replaced) act = p.isDir ? Step::Act::backUpAndMakeDirectory : Step::Act::backUpAndLink;
    }
    // A backup is told as soon as it is made: what stands where is what the
    // lines say, whatever fails next.
    if (act == Step::Act::backUpAndLink || act == Step::Act::backUpAndMakeDirectory) {
      if (step.act != Step::Act::relink) report.moved.push_back(p.target);
      const std::string& planned =
          step.backupName.empty() ? backupCandidate(p.target, 0) : step.backupName;
      TRY_ASSIGN(const std::string backupName, backUp(p.target, planned, places));
      TRY(done(StepDone{act, p, backupName}));
    }
    if (act == Step::Act::relink) {
      TRY(done(StepDone{act, p, ""}));
    } else if (act == Step::Act::makeDirectory || act == Step::Act::backUpAndMakeDirectory) {
      TRY(ensureDir(p.target, p.dirBits));
      TRY(done(StepDone{Step::Act::makeDirectory, p, ""}));
    } else {
      TRY(linkFile(p.source, p.target));
      TRY(done(StepDone{Step::Act::makeLink, p, ""}));
    }
  }
  return Error::success();
}

Error applyPackage(const PackageView& pkg, LinkReport* report) {
  TRY_ASSIGN(const Survey survey, surveyPackage(pkg));
  LinkReport made;
  Error carried = carryOut(survey, planSteps(survey, Conflicts::stop), made,
                           [](const StepDone&) { return Error::success(); });
  if (report != nullptr) *report = made;
  return carried;
}

}  // namespace drelk
