// unlink and remove: the restores, the deletion of the package, and what is printed of them.
#include "main.h"
#include "ops_note.h"
#include "ops_restore.h"
#include "ops_walk.h"
#include "path.h"
#include "repo.h"
#include "util_args.h"

namespace drelk {
namespace {

// Deletes a package directory with its files tree first and its script
// last, so that a removal cut short leaves a package that apply and unlink
// still know. A package directory that is a link is not entered: only the
// link goes.
Error removePackageDir(const Package& pkg) {
  TRY(walk(pkg.dir, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.path == pkg.dir) {
      // Before the walk lists the directory, so that it lists what is left.
      if (entry.type == EntryType::directory) TRY(removeAll(pkg.files));
      return WalkStep::proceed;
    }
    if (entry.path != pkg.script) TRY(removeAll(entry.path));
    return WalkStep::skip;
  }));
  return removeAll(pkg.dir);
}

// What unlink removes from the repository at the end: the package
// directory, or one entry of it.
std::string removedName(const PackageSpec& spec) {
  return spec.relPath.empty() ? "package " + showPath(spec.pkgName)
                              : showPath(spec.pkgName + ":" + spec.relPath);
}

// What the deletion takes out of the repository, with all below it.
std::string doomedPath(const Package& pkg, const PackageSpec& spec) {
  return spec.relPath.empty() ? pkg.dir : join(pkg.files, spec.relPath);
}

// Whether the deletion takes a package directory that is a link: the link
// alone goes, and the files where it leads stay there.
Result<bool> removesALinkOnly(const Package& pkg, const PackageSpec& spec) {
  if (!spec.relPath.empty()) return false;
  TRY_ASSIGN(const struct stat st, lstatPath(pkg.dir));
  return S_ISLNK(st.st_mode);
}

// The entries the deletion loses, nothing of them staying in the home, in
// the order they go: the files in walk order, then the directories in
// reverse walk order, each after everything inside it. None where it removes
// a link only.
std::vector<const RestoreStep*> lostWithTheRepository(const std::vector<RestoreStep>& plan,
                                                      bool linkOnly) {
  std::vector<const RestoreStep*> lost;
  if (linkOnly) return lost;
  for (const RestoreStep& step : plan) {
    if (!step.restore && !step.kept && !step.isDir) lost.push_back(&step);
  }
  for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
    if (!it->restore && !it->kept && it->isDir) lost.push_back(&*it);
  }
  return lost;
}

std::string deletedLine(const RestoreStep* step) {
  return "deleted " + showPath(step->source) + "\n";
}

Error printDryRun(const std::vector<RestoreStep>& plan, const std::vector<const RestoreStep*>& lost,
                  const PackageSpec& spec, bool keep) {
  std::string lines;
  for (const RestoreStep& step : plan) {
    if (step.restore) lines += "dry-run: restore " + showPath(step.target) + "\n";
  }
  if (!keep) {
    for (const RestoreStep* step : lost)
      lines += "dry-run: delete " + showPath(step->source) + "\n";
    lines += "dry-run: remove " + removedName(spec) + "\n";
  }
  return writeOut(lines);
}

// A link the plan replaced by its copy, and what that copy read.
struct Copied {
  const RestoreStep* step;
  Restored restored;
};

// Each link of the plan replaced by its copy, reporting each once it
// stands; the first failure ends it, the places before it restored.
Result<std::vector<Copied>> restoreAll(const std::vector<RestoreStep>& plan) {
  std::vector<Copied> copied;
  for (const RestoreStep& step : plan) {
    if (!step.restore) continue;
    TRY_ASSIGN(Restored restored, restoreOne(step));
    TRY(writeOut("restored " + showPath(step.target) + "\n"));
    copied.push_back({&step, restored});
  }
  return copied;
}

// Deletes what the plan takes out of the repository: each copied file once
// it is as its copy read it, then the rest, naming what no copy kept as it
// leaves. The rest is set aside first, in one step, so that a kill leaves
// no half-deleted package for the next command to stumble on; where it
// cannot be, the entries no copy kept go one by one, then the rest. The
// copies' names are synced first, each directory once.
Error deleteAll(const std::string& repo, const Package& pkg, const PackageSpec& spec,
                const std::vector<const RestoreStep*>& lost, const std::vector<Copied>& copied) {
  std::vector<std::string> places;
  for (const Copied& c : copied) places.push_back(c.step->target);
  TRY(syncPlaces(places));
  for (const Copied& c : copied) TRY(deleteRestored(*c.step, c.restored));
  const std::string doomed = doomedPath(pkg, spec);
  TRY_ASSIGN(const bool setAside, deleteSetAside(repo, doomed, [&] {
               std::string lines;
               for (const RestoreStep* step : lost) lines += deletedLine(step);
               return writeOut(lines);
             }));
  if (!setAside) {
    for (const RestoreStep* step : lost) {
      TRY(removeAll(step->source));
      TRY(writeOut(deletedLine(step)));
    }
    TRY(spec.relPath.empty() ? removePackageDir(pkg) : removeAll(doomed));
  }
  return writeOut("removed " + removedName(spec) + "\n");
}

// Runs the package's before_unlink, unless the flags say not to, before
// anything of the package is touched; a dry run names it. A hook that
// fails stops the command with nothing changed.
Error beforeUnlink(const packageFlags& flags, const std::string& repo, const Package& pkg,
                   const LoadedPackage& loaded) {
  const std::vector<std::string>& hook = loaded.cfg.hooks.beforeUnlink;
  if (flags.noHooks || hook.empty()) return Error::success();
  if (flags.dryRun) return writeOut(dryRunHookLine(pkg.name, "before_unlink"));
  const Error ran = runHook({"before_unlink", &hook, &pkg, repo, loaded.targetRoot});
  if (!ran.ok()) return Error(ran.message() + "; nothing changed");
  return Error::success();
}

// unlink and remove are one operation under two names.
Error unlinkOrRemove(const Args& args) {
  TRY_ASSIGN(ParsedPackageArgs parsed, parsePackageFlags(args));
  TRY_ASSIGN(Repository repository, Repository::find());
  TRY_ASSIGN(PackageSpec spec, resolvePackageSpec(repository, parsed.pkg));
  // "." is the repository itself and ".git" its history: never packages.
  TRY(checkPackageName(spec.pkgName));
  const std::string& repo = repository.path();
  {
    // What killed runs left is finished first: a package they had set
    // aside for deletion is gone by the time it is looked for.
    TRY_ASSIGN(const Fd held, holdRepository(repo, !parsed.flags.dryRun));
  }
  TRY_ASSIGN(const PackageState* state, repository.package(spec.pkgName));
  const Package& pkg = state->pkg;
  TRY_ASSIGN(const LoadedPackage* found, loadedPackage(*state));
  const LoadedPackage& loaded = *found;
  if (Result<struct stat> files = statPath(pkg.files); !files.ok()) return files.error();
  // Before the lock: the hook may run drelk.
  TRY(beforeUnlink(parsed.flags, repo, pkg, loaded));
  // An add into this package meanwhile would lose its file to the
  // deletion, and an apply relink a place restored here.
  TRY_ASSIGN(const Fd lock, holdRepository(repo, false));
  TRY_ASSIGN(const std::vector<RestoreStep> plan,
             planRestore(viewOf(repository, *state), spec.relPath));
  TRY_ASSIGN(const bool linkOnly, removesALinkOnly(pkg, spec));
  const std::vector<const RestoreStep*> lost = lostWithTheRepository(plan, linkOnly);
  // A deletion that cannot happen would leave every place a copy.
  if (!parsed.flags.keep) {
    if (Error refused = mayDelete(doomedPath(pkg, spec)); !refused.ok()) {
      return Error::wrap("cannot remove " + removedName(spec), refused);
    }
  }
  if (parsed.flags.dryRun) return printDryRun(plan, lost, spec, parsed.flags.keep);
  TRY_ASSIGN(const std::vector<Copied> copied, restoreAll(plan));
  if (parsed.flags.keep) return Error::success();
  return deleteAll(repo, pkg, spec, lost, copied);
}

}  // namespace

Error unlinkCmd(const Args& args) { return unlinkOrRemove(args); }
Error removeCmd(const Args& args) { return unlinkOrRemove(args); }

}  // namespace drelk
