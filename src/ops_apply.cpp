// The road of apply: each package loaded, surveyed, planned and handed to
// a runner; the runner that carries the steps out and the one that records
// them.
#include "ops_apply.h"

#include <algorithm>
#include <unordered_set>

#include "config.h"
#include "ops_link.h"
#include "ops_plan.h"
#include "ops_search.h"
#include "ops_stale.h"

namespace drelk {

Runner::~Runner() = default;

Error Runner::tell(Told::What what, const std::string& pkg, const std::string& place,
                   const std::string& backupName, const Error& error) const {
  return tell_(Told{what, pkg, place, backupName, error});
}

Result<bool> linksPackage(const PackageState& state, bool named,
                          const std::function<Error(const Error&)>& scriptFailed) {
  const std::string name = showPath(state.pkg.name);
  switch (state.standing) {
    case Standing::noScript:
      if (named) return Error(name + ": not a package (no config.lua)");
      return false;
    case Standing::off:
      if (named) return Error::wrap(name, errTargetDisabled);
      return false;
    case Standing::scriptError:
      TRY(scriptFailed(state.failure));
      return false;
    case Standing::noFiles:
    case Standing::filesLink:
      return false;
    case Standing::ready:
      return true;
  }
  return false;
}

namespace {

// The entries the steps of a run moved aside or replaced, and where they
// went: a stale link found there, or below, is one no longer, or is kept as
// it was in a backup.
std::vector<std::string> replacedBy(const std::vector<PackageChanges>& packages) {
  std::vector<std::string> replaced;
  for (const PackageChanges& changes : packages) {
    replaced.insert(replaced.end(), changes.relinked.begin(), changes.relinked.end());
    for (const auto& [place, backup] : changes.backedUp) {
      replaced.push_back(place);
      replaced.push_back(backup);
    }
  }
  return replaced;
}

// The place path names, however its target root spells it: its
// directory as the system resolves it, and its name. The directory of a
// place the run replaced stays where it was.
std::string placeNamed(const std::string& path) {
  Result<std::string> abs = absPath(path);
  if (!abs.ok()) return path;
  Result<std::string> dir = realPath(dirName(*abs));
  return dir.ok() ? join(*dir, baseName(*abs)) : *abs;
}

// Whether path is, or lies below, one of the places replaced (as
// placeNamed names them), however the two are spelled.
bool liesInReplaced(const std::string& path, const std::vector<std::string>& replaced,
                    const std::unordered_set<std::string>& named) {
  if (std::any_of(replaced.begin(), replaced.end(),
                  [&](const std::string& place) { return liesWithinEntry(path, place); })) {
    return true;
  }
  Result<std::string> abs = absPath(path);
  if (!abs.ok()) return false;
  for (std::string at = *abs; at != "/"; at = dirName(at)) {
    if (named.count(placeNamed(at)) != 0) return true;
  }
  return false;
}

// Drops from each package's stale links those the run replaced, and lists
// the rest in order.
void settleStale(ApplyResult& result) {
  const std::vector<std::string> replaced = replacedBy(result.packages);
  std::unordered_set<std::string> named;
  for (const std::string& place : replaced) named.insert(placeNamed(place));
  for (PackageChanges& changes : result.packages) {
    std::vector<std::string>& stale = changes.stale;
    stale.erase(std::remove_if(stale.begin(), stale.end(),
                               [&](const std::string& path) {
                                 return !replaced.empty() && liesInReplaced(path, replaced, named);
                               }),
                stale.end());
    result.stale.insert(result.stale.end(), stale.begin(), stale.end());
  }
}

}  // namespace

// ---- Carrying the steps out ----

Error CarryOut::scriptFailed(const Package& pkg, const Error& error) {
  return Error::wrap(showPath(pkg.name), error);
}

Error CarryOut::run(const PackageView& on, const Survey& survey, const std::vector<Step>& steps,
                    PackageChanges& changes) {
  const std::string& name = on.name;
  const Place& root = survey.places.front();
  LinkReport report;
  Error carried = carryOut(survey, steps, report, [&](const StepDone& done) -> Error {
    const std::string& place = done.place.target;
    switch (done.act) {
      case Step::Act::relink:
        changes.relinked.push_back(place);
        return tell(Told::What::relinked, name, place);
      case Step::Act::backUpAndLink:
      case Step::Act::backUpAndMakeDirectory:
        changes.backedUp.emplace_back(place, done.backupName);
        return tell(Told::What::backedUp, name, place, done.backupName);
      case Step::Act::makeDirectory:
        if (&done.place == &root) {
          for (const std::string& dir : survey.parentsToMake) {
            changes.made.push_back(dir);
            TRY(tell(Told::What::madeDirectory, name, dir));
          }
        }
        changes.made.push_back(place);
        return tell(Told::What::madeDirectory, name, place);
      case Step::Act::makeLink:
        changes.made.push_back(place);
        return tell(Told::What::madeLink, name, place);
      case Step::Act::conflict:
        break;
    }
    return Error::success();
  });
  const std::string& target = on.root.text;
  search().noteLinked(target, report);
  TRY(carried);
  TRY_ASSIGN(changes.stale, findStaleLinks(search(), on, &survey));
  return Error::success();
}

// ---- Recording them ----

namespace {

// Whether the steps noted in overlay make the destination of the link at
// path (a package whose target root lies in the link's package's files).
bool destinationMade(const std::string& path, const Overlay& overlay) {
  if (overlay.empty()) return false;
  Result<std::string> text = readLink(path);
  if (!text.ok()) return false;
  const std::optional<Overlay::Planned> made = overlay.at(linkDestination(path, *text));
  return made && (made->kind == Overlay::Kind::link || made->kind == Overlay::Kind::directory);
}

// Drops the stale links whose destination a step before makes: the real
// run's search, after those steps, finds it there.
void dropMadeBefore(std::vector<std::string>& stale, const Overlay& overlay) {
  stale.erase(
      std::remove_if(stale.begin(), stale.end(),
                     [&](const std::string& path) { return destinationMade(path, overlay); }),
      stale.end());
}

}  // namespace

const KnownLinks* Record::known(const PackageView& on) {
  // A target root the real run would make first holds no stale link yet.
  const std::string& target = on.root.text;
  searched_.reset();
  if (!lstatPath(target).ok()) return nullptr;
  searched_ = findStaleLinks(search(), on);
  return searched_->ok() ? knownLinks(search(), target) : nullptr;
}

Error Record::scriptFailed(const Package& pkg, const Error& error) {
  toldFindings_ = true;
  return tell(Told::What::scriptError, pkg.name, "", "", error);
}

Error Record::run(const PackageView& on, const Survey& survey, const std::vector<Step>& steps,
                  PackageChanges& changes) {
  const std::string& name = on.name;
  const Place& root = survey.places.front();
  if (root.state == PlaceState::missing && root.failure.ok()) {
    for (const std::string& dir : survey.parentsToMake) {
      changes.made.push_back(dir);
      TRY(tell(Told::What::madeDirectory, name, dir));
    }
  }
  for (const Step& step : steps) {
    const Place& p = survey.places[step.place];
    switch (step.act) {
      case Step::Act::conflict:
        toldFindings_ = true;
        TRY(tell(Told::What::conflict, name, p.target, "", conflictAt(p)));
        continue;
      case Step::Act::relink:
        changes.relinked.push_back(p.target);
        TRY(tell(Told::What::relinked, name, p.target));
        continue;
      case Step::Act::backUpAndMakeDirectory:
      case Step::Act::backUpAndLink:
        changes.backedUp.emplace_back(p.target, step.backupName);
        TRY(tell(Told::What::backedUp, name, p.target, step.backupName));
        break;
      case Step::Act::makeDirectory:
      case Step::Act::makeLink:
        break;
    }
    changes.made.push_back(p.target);
    TRY(tell(p.isDir ? Told::What::madeDirectory : Told::What::madeLink, name, p.target));
  }
  if (searched_) {
    // Taken from the search in place: a moved-out copy of the Result trips
    // GCC's maybe-uninitialized in the thread sanitizer's build.
    if (!searched_->ok()) return searched_->error();
    changes.stale = std::move(searched_->value());
    searched_.reset();
    dropMadeBefore(changes.stale, overlay_);
  }
  noteSteps(overlay_, survey, steps);
  return Error::success();
}

// ---- The road ----

namespace {

// For the orphans: the file places each package makes (none for one
// switched off here, or without files), and the target roots linked into.
struct Placements {
  struct Placed {
    std::string name;
    std::string files;
    std::unordered_set<std::string> targets;
    std::unordered_set<std::string_view> places;  // into targets, whose nodes stay put
  };
  std::vector<Placed> placed;
  std::vector<const TargetRoot*> roots;  // kept by the repository

  // Notes what the package of state places, as survey (none for a package
  // passed over) says.
  void note(const PackageState& state, const Survey* survey) {
    const Package& pkg = state.pkg;
    Placed p{pkg.name, pkg.files, {}, {}};
    if (survey == nullptr) {
      if (state.standing == Standing::noScript) return;  // no package
    } else {
      for (const Place& place : survey->places) {
        if (!place.isDir) p.places.insert(*p.targets.insert(place.target).first);
      }
      roots.push_back(&state.root);
    }
    placed.push_back(std::move(p));
  }

  // The orphan links below the roots, package by package.
  Result<std::vector<TargetLinks::Link>> orphans(StaleSearch& search,
                                                 const Repository& repo) const {
    std::vector<TargetLinks::Link> found;
    std::unordered_set<std::string> seen;
    const std::vector<const TargetRoot*> searched = eachRootOnce(roots);
    for (const Placed& p : placed) {
      for (const TargetRoot* root : searched) {
        if (!lstatPath(root->text).ok()) continue;  // a dry run's, not made yet
        Result<std::vector<const TargetLinks::Link*>> owned =
            findOwnedLinks(search, repo, p.files, *root);
        if (!owned.ok()) return Error::wrap(showPath(p.name), owned.error());
        for (const TargetLinks::Link* link : *owned) {
          if (isOrphanLink(*link, p.places, repo.path()) && seen.insert(link->path).second) {
            found.push_back(*link);
          }
        }
      }
    }
    return found;
  }
};

// One package of the road, its changes appended to result once it is
// linked; what it places noted in placements, when there are any.
Error walkPackage(Runner& runner, Repository& repo, const std::string& name,
                  const ApplyOptions& options, ApplyResult& result, Placements* placements) {
  TRY_ASSIGN(const PackageState* state, repo.package(name));
  const Package& pkg = state->pkg;
  TRY_ASSIGN(const bool links,
             linksPackage(*state, !options.packages.empty(),
                          [&](const Error& failed) { return runner.scriptFailed(pkg, failed); }));
  if (!links) {
    if (placements != nullptr) placements->note(*state, nullptr);
    return Error::success();
  }
  const LoadedPackage& loaded = state->loaded;
  const PackageView on = viewOf(repo, *state);
  const KnownLinks* known = runner.known(on);
  Result<Survey> survey = surveyPackage(on, {known, runner.overlay()});
  if (!survey.ok()) return Error::wrap(showPath(pkg.name), survey.error());
  if (placements != nullptr) placements->note(*state, &*survey);
  const std::vector<Step> steps = planSteps(*survey, options.conflicts(), runner.overlay());
  PackageChanges& changes = result.packages.emplace_back();
  changes.name = pkg.name;
  changes.targetRoot = loaded.targetRoot;
  changes.afterApply = loaded.cfg.hooks.afterApply;
  Error ran = runner.run(on, *survey, steps, changes);
  if (!ran.ok()) return Error::wrap(showPath(pkg.name), ran);
  return Error::success();
}

}  // namespace

ApplyResult applyWith(Runner& runner, Repository& repo, const std::vector<std::string>& names,
                      const ApplyOptions& options) {
  ApplyResult result;
  std::optional<Placements> placements;
  if (options.pruneOrphans) placements.emplace();
  for (const std::string& name : names) {
    result.failure =
        walkPackage(runner, repo, name, options, result, placements ? &*placements : nullptr);
    if (!result.failure.ok()) return result;
  }
  settleStale(result);
  if (const Overlay* overlay = runner.overlay()) {
    for (const std::string& path : result.stale) {
      if (destinationMade(path, *overlay)) result.mendedLater.push_back(path);
    }
  }
  result.toldFindings = runner.toldFindings();
  if (placements) {
    Result<std::vector<TargetLinks::Link>> orphans = placements->orphans(runner.search(), repo);
    if (orphans.ok()) {
      result.orphans = std::move(*orphans);
    } else {
      result.failure = orphans.error();
      result.stale.clear();
    }
  }
  return result;
}

ApplyResult applyPackages(Repository& repo, const std::vector<std::string>& names,
                          const ApplyOptions& options, const Tell& tell) {
  if (options.dryRun) {
    Record record(tell);
    return applyWith(record, repo, names, options);
  }
  CarryOut carryOut(tell);
  return applyWith(carryOut, repo, names, options);
}

// ---- After the road ----

Error removeOrphans(const ApplyResult& result,
                    const std::function<Error(const std::string&)>& removed) {
  for (const TargetLinks::Link& link : result.orphans) {
    TRY_ASSIGN(const bool gone, removeLinkLeadingTo(link.path, link.destination));
    if (gone) TRY(removed(link.path));
  }
  return Error::success();
}

std::set<std::string> prunedAtEnd(const ApplyOptions& options, const ApplyResult& result) {
  std::set<std::string> pruned;
  if (!options.prune) return pruned;
  pruned.insert(result.stale.begin(), result.stale.end());
  for (const std::string& path : result.mendedLater) pruned.erase(path);
  return pruned;
}

namespace {

// The places of changes that the run changed (HookDue::places).
std::vector<std::string> changedPlaces(const PackageChanges& changes,
                                       const std::set<std::string>& pruned) {
  std::vector<std::string> places = changes.made;
  places.insert(places.end(), changes.relinked.begin(), changes.relinked.end());
  for (const auto& [place, backup] : changes.backedUp) places.push_back(place);
  for (const std::string& path : changes.stale) {
    if (pruned.count(path) != 0) places.push_back(path);
  }
  return places;
}

}  // namespace

std::vector<HookDue> hooksDue(const ApplyResult& result, const std::set<std::string>& pruned) {
  std::vector<HookDue> due;
  for (const PackageChanges& changes : result.packages) {
    if (changes.afterApply.empty()) continue;
    std::vector<std::string> places = changedPlaces(changes, pruned);
    if (!places.empty()) due.push_back({&changes, std::move(places)});
  }
  return due;
}

}  // namespace drelk
