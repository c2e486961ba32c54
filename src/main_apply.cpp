// apply: its flags, each package linked in turn, and the dry run that prints the plan.
#include <algorithm>

#include "main.h"
#include "ops.h"
#include "path.h"
#include "repo.h"
#include "util_pool.h"

namespace drelk {
namespace {

struct ApplyFlags {
  bool prune = false;
  bool dryRun = false;
  bool backUp = false;
};

Result<ApplyFlags> parseApplyFlags(const Args& args) {
  ApplyFlags flags;
  for (const std::string& arg : args) {
    if (arg == "--prune") {
      flags.prune = true;
    } else if (arg == "--dry-run") {
      flags.dryRun = true;
    } else if (arg == "--backup") {
      flags.backUp = true;
    } else {
      return Error("unknown flag " + quote(arg));
    }
  }
  return flags;
}

// A package apply links: its script's settings, once it has passed the
// tests that pass a package over silently (no script, switched off here, no
// files). None for a package passed over.
Result<std::optional<LoadedPackage>> packageToLink(const Package& pkg) {
  TRY_ASSIGN(bool hasConfig, existsFollowing(pkg.script));
  if (!hasConfig) return std::optional<LoadedPackage>();
  Result<LoadedPackage> loaded = loadPackage(pkg);
  if (loaded.error().is(errTargetDisabled)) return std::optional<LoadedPackage>();
  if (!loaded.ok()) return Error::wrap(showPath(pkg.name), loaded.error());
  TRY_ASSIGN(bool hasFiles, existsFollowing(pkg.files));
  if (!hasFiles) return std::optional<LoadedPackage>();
  return std::optional<LoadedPackage>(std::move(*loaded));
}

// What apply does about the places its packages need, and what it found.
struct ApplyRun {
  ApplyFlags flags;
  StaleSearch search;
  std::vector<std::string> stales;
  // The places whose entries a backup or relink moved aside or replaced,
  // and the backups: a stale link that stood there, or below, is one no
  // longer, or is kept as it was in the backup.
  std::vector<std::string> replaced;

  Conflicts conflicts() const { return flags.backUp ? Conflicts::backUp : Conflicts::stop; }

  void noteReplaced(const Step& step, const Place& p) {
    if (step.act != Step::Act::makeDirectory && step.act != Step::Act::makeLink &&
        step.act != Step::Act::conflict) {
      replaced.push_back(p.target);
    }
  }

  // Prints what a carried-out step did, and notes where a backup went.
  Error reportDone(const StepDone& done) {
    switch (done.act) {
      case Step::Act::relink:
        return writeOut("relinked " + showPath(done.place.target) + "\n");
      case Step::Act::backUpAndLink:
      case Step::Act::backUpAndMakeDirectory:
        replaced.push_back(done.backupName);
        return writeOut("backed up " + showPath(done.place.target) + " to " +
                        showPath(done.backupName) + "\n");
      default:
        return Error::success();
    }
  }

  // The stale links found, less those a step of this run replaced.
  std::vector<std::string> staleLeft() const {
    std::vector<std::string> left;
    for (const std::string& path : stales) {
      const bool gone =
          std::any_of(replaced.begin(), replaced.end(),
                      [&](const std::string& place) { return liesWithinEntry(path, place); });
      if (!gone) left.push_back(path);
    }
    return left;
  }
};

// ---- apply ----

// Links one package and appends its stale links.
Error applyOne(const Package& pkg, ApplyRun& run) {
  TRY_ASSIGN(std::optional<LoadedPackage> loaded, packageToLink(pkg));
  if (!loaded) return Error::success();
  const std::string& target = loaded->targetRoot;
  Result<Survey> survey = surveyPackage(pkg.files, target, loaded->cfg);
  if (!survey.ok()) return Error::wrap(showPath(pkg.name), survey.error());
  const std::vector<Step> steps = planSteps(*survey, run.conflicts());
  for (const Step& step : steps) run.noteReplaced(step, survey->places[step.place]);
  LinkReport report;
  Error carried =
      carryOut(*survey, steps, report, [&](const StepDone& done) { return run.reportDone(done); });
  run.search.noteLinked(target, report);
  if (!carried.ok()) return Error::wrap(showPath(pkg.name), carried);
  Result<std::vector<std::string>> found = findStaleLinks(run.search, pkg.files, target);
  if (!found.ok()) return Error::wrap(showPath(pkg.name), found.error());
  run.stales.insert(run.stales.end(), found->begin(), found->end());
  return Error::success();
}

Error applyAll(const std::string& repo, const std::vector<std::string>& packages, ApplyRun& run) {
  for (const std::string& name : packages) TRY(applyOne(packageAt(repo, name), run));
  const std::vector<std::string> stales = run.staleLeft();
  if (stales.empty()) return Error::success();
  if (run.flags.prune) return removeLinks(stales);
  TRY(writeOut("Stale links found: " + std::to_string(stales.size()) + "\n"));
  return handleStaleLinks(stales);
}

// ---- apply --dry-run ----

std::string dryRunLines(const std::string& pkgName, const Survey& survey,
                        const std::vector<Step>& steps) {
  std::string out;
  const Place& root = survey.places.front();
  if (root.state == PlaceState::missing && root.failure.ok()) {
    for (const std::string& dir : survey.parentsToMake)
      out += "dry-run: mkdir " + showPath(dir) + "\n";
  }
  for (const Step& step : steps) {
    const Place& p = survey.places[step.place];
    switch (step.act) {
      case Step::Act::conflict:
        out += "dry-run: " + showPath(pkgName) + ": " + conflictAt(p).message() + "\n";
        break;
      case Step::Act::relink:
        out += "dry-run: relinked " + showPath(p.target) + "\n";
        break;
      case Step::Act::backUpAndMakeDirectory:
      case Step::Act::backUpAndLink:
        out +=
            "dry-run: backed up " + showPath(p.target) + " to " + showPath(step.backupName) + "\n";
        [[fallthrough]];
      case Step::Act::makeDirectory:
      case Step::Act::makeLink:
        out +=
            std::string("dry-run: ") + (p.isDir ? "mkdir " : "link ") + showPath(p.target) + "\n";
        break;
    }
  }
  return out;
}

// The new links of the steps that are stale from the start: links to a
// link of the repository that leads nowhere.
std::vector<std::string> staleFromTheStart(const Survey& survey, const std::vector<Step>& steps) {
  std::vector<std::string> stale;
  for (const Step& step : steps) {
    const Place& p = survey.places[step.place];
    if (step.act == Step::Act::conflict || p.isDir || !p.sourceIsLink) continue;
    Result<struct stat> st = statPath(p.source);
    if (!st.ok() && isGone(st.error())) stale.push_back(p.target);
  }
  return stale;
}

// One package of a dry run, as its script and the searches left it.
struct DryPackage {
  Package pkg;
  std::optional<LoadedPackage> loaded;  // none: passed over, as apply passes it
  Error failed;                         // what would end apply at this package
  std::vector<std::string> stale;
  Error surveyFailed;
  Survey survey;
};

// The scripts and the searches of every package, in order, as apply would
// run them; the first failure ends the list.
std::vector<DryPackage> loadAndSearch(const std::string& repo,
                                      const std::vector<std::string>& names, StaleSearch& search) {
  std::vector<DryPackage> packages;
  for (const std::string& name : names) {
    DryPackage& p = packages.emplace_back();
    p.pkg = packageAt(repo, name);
    Result<std::optional<LoadedPackage>> loaded = packageToLink(p.pkg);
    if (!loaded.ok()) {
      p.failed = loaded.error();
      break;
    }
    p.loaded = std::move(*loaded);
    if (!p.loaded) continue;
    // A target root the real run would make first holds no stale link yet;
    // one that cannot be looked at is its package's conflict.
    const std::string& target = p.loaded->targetRoot;
    if (!lstatPath(target).ok()) continue;
    Result<std::vector<std::string>> found = findStaleLinks(search, p.pkg.files, target);
    if (!found.ok()) {
      p.failed = Error::wrap(showPath(name), found.error());
      break;
    }
    p.stale = std::move(*found);
    (void)knownLinks(search, target);  // made now, read side by side next
  }
  return packages;
}

// Plans one package after the ones before, as if their steps had been
// carried out, and prints its steps.
Error planOne(DryPackage& p, ApplyRun& run, Overlay& overlay, bool& conflicted) {
  if (!p.surveyFailed.ok()) return Error::wrap(showPath(p.pkg.name), p.surveyFailed);
  applyOverlay(p.survey, overlay);
  const std::vector<Step> steps = planSteps(p.survey, run.conflicts(), &overlay);
  TRY(writeOut(dryRunLines(p.pkg.name, p.survey, steps)));
  conflicted = conflicted || std::any_of(steps.begin(), steps.end(), [](const Step& s) {
                 return s.act == Step::Act::conflict;
               });
  for (const Step& step : steps) run.noteReplaced(step, p.survey.places[step.place]);
  noteSteps(overlay, p.survey, steps);
  const std::vector<std::string> fresh = staleFromTheStart(p.survey, steps);
  std::merge(p.stale.begin(), p.stale.end(), fresh.begin(), fresh.end(),
             std::back_inserter(run.stales),
             [](const std::string& a, const std::string& b) { return walkOrderLess(a, b); });
  return Error::success();
}

Error dryRunAll(const std::string& repo, const std::vector<std::string>& names, ApplyRun& run) {
  std::vector<DryPackage> packages = loadAndSearch(repo, names, run.search);
  // The surveys only read, and so run side by side; each is planned after.
  const auto survey = [&](size_t i) {
    DryPackage& p = packages[i];
    if (!p.loaded) return;
    const std::string& target = p.loaded->targetRoot;
    Result<Survey> surveyed =
        surveyPackage(p.pkg.files, target, p.loaded->cfg, {knownLinks(run.search, target)});
    if (surveyed.ok()) {
      p.survey = std::move(*surveyed);
    } else {
      p.surveyFailed = surveyed.error();
    }
  };
  if (!run.search.pool().forEachIndex(packages.size(), usableProcessors(), survey).ok()) {
    for (size_t i = 0; i < packages.size(); ++i) survey(i);  // out of memory for threads
  }
  Overlay overlay;
  bool conflicted = false;
  for (DryPackage& p : packages) {
    if (p.loaded) TRY(planOne(p, run, overlay, conflicted));
    if (!p.failed.ok()) return p.failed;
  }
  std::string lines;
  for (const std::string& path : run.staleLeft()) {
    lines +=
        std::string("dry-run: ") + (run.flags.prune ? "prune " : "stale ") + showPath(path) + "\n";
  }
  TRY(writeOut(lines));
  // The real run would stop at the first conflict.
  return conflicted ? errFindings : Error::success();
}

}  // namespace

Error applyCmd(const Args& args) {
  TRY_ASSIGN(const ApplyFlags flags, parseApplyFlags(args));
  TRY_ASSIGN(std::string repo, repoPath());
  if (!flags.dryRun) TRY(finishKilledRuns(repo));
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repo));
  ApplyRun run;
  run.flags = flags;
  return flags.dryRun ? dryRunAll(repo, packages, run) : applyAll(repo, packages, run);
}

}  // namespace drelk
