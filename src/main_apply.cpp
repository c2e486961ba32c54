// apply: its flags, and the lines of what the road tells, carried out or
// as a dry run.
#include <set>

#include "main.h"
#include "ops_apply.h"
#include "ops_stale.h"
#include "path.h"

namespace drelk {
namespace {

Result<ApplyOptions> parseApplyOptions(const Args& args) {
  ApplyOptions options;
  for (const std::string& arg : args) {
    if (arg == "--prune") {
      options.prune = true;
    } else if (arg == "--dry-run") {
      options.dryRun = true;
    } else if (arg == "--backup") {
      options.backUp = true;
    } else if (arg == "--no-hooks") {
      options.noHooks = true;
    } else if (arg == "--prune-orphans") {
      options.pruneOrphans = true;
    } else if (hasPrefix(arg, "-")) {
      return Error("unknown flag " + quote(arg));
    } else {
      options.packages.push_back(arg);
    }
  }
  return options;
}

// The line printed of what the road tells: a dry run's for each step; the
// real run's for a relink and a backup, as soon as they are done, while what
// it makes is silent.
std::string toldLine(const ApplyOptions& options, const Told& told) {
  const std::string place = showPath(told.place);
  std::string line;
  switch (told.what) {
    case Told::What::madeDirectory:
      line = "mkdir " + place;
      break;
    case Told::What::madeLink:
      line = "link " + place;
      break;
    case Told::What::relinked:
      return (options.dryRun ? "dry-run: relinked " : "relinked ") + place + "\n";
    case Told::What::backedUp:
      return (options.dryRun ? "dry-run: backed up " : "backed up ") + place + " to " +
             showPath(told.backupName) + "\n";
    case Told::What::conflict:
    case Told::What::scriptError:
      line = showPath(told.pkg) + ": " + told.error.message();
      break;
  }
  return options.dryRun ? "dry-run: " + line + "\n" : "";
}

// The end of a dry run: the stale links the real run would meet, and what
// it would do with them; then the hooks it would run, unless it would stop
// first.
Error endDryRun(const ApplyOptions& options, const ApplyResult& result) {
  std::string lines;
  for (const TargetLinks::Link& link : result.orphans) {
    lines += "dry-run: prune orphan " + showPath(link.path) + "\n";
  }
  const std::set<std::string> pruned = prunedAtEnd(options, result);
  for (const std::string& path : result.stale) {
    if (options.prune && pruned.count(path) == 0) {
      lines += "dry-run: skipped " + showPath(path) + ": no longer a stale link\n";
      continue;
    }
    lines +=
        std::string("dry-run: ") + (options.prune ? "prune " : "stale ") + showPath(path) + "\n";
  }
  if (!options.noHooks && !result.toldFindings) {
    for (const HookDue& due : hooksDue(result, pruned)) {
      lines += dryRunHookLine(due.changes->name, "after_apply");
    }
  }
  TRY(writeOut(lines));
  // The real run would stop at the first conflict or script error.
  return result.toldFindings ? errFindings : Error::success();
}

// Runs the after_apply hook of each package the run changed, in package
// order; one that fails is told at once, and the others still run. The
// notes of the run's own work are gone by now, each with its work, and
// what killed runs left meanwhile is finished first.
Error runAfterApply(const Repository& repo, const ApplyResult& result,
                    const std::set<std::string>& pruned) {
  const std::vector<HookDue> due = hooksDue(result, pruned);
  if (due.empty()) return Error::success();
  {
    // Held while it finishes, and let go before the hooks, which may run drelk.
    TRY_ASSIGN(const Fd held, holdRepository(repo.path(), true));
  }
  bool failed = false;
  for (const HookDue& hook : due) {
    const PackageChanges& changes = *hook.changes;
    const Package pkg = repo.packageAt(changes.name);
    const Error ran = runHook(
        {"after_apply", &changes.afterApply, &pkg, repo.path(), changes.targetRoot, &hook.places});
    if (!ran.ok()) {
      failed = true;
      TRY(writeErr("drelk: " + ran.message() + "\n"));
    }
  }
  return failed ? errFindings : Error::success();
}

// The end of the real run: the orphans removed, the stale links left
// pruned or offered, the lock let go, then the hooks, which hear of the
// places pruned or unlinked too.
Error endRun(const Repository& repo, const ApplyOptions& options, const ApplyResult& result,
             Fd& lock) {
  TRY(removeOrphans(result, [](const std::string& path) {
    return writeOut("removed orphan " + showPath(path) + "\n");
  }));
  std::set<std::string> pruned;
  const PlaceChanged changed = [&](const std::string& path) { pruned.insert(path); };
  if (!result.stale.empty() && options.prune) {
    TRY(removeLinks(repo, result.stale, changed));
  } else if (!result.stale.empty()) {
    TRY(writeOut("Stale links found: " + std::to_string(result.stale.size()) + "\n"));
    TRY(handleStaleLinks(repo, result.stale, changed));
  }
  lock = Fd();
  return options.noHooks ? Error::success() : runAfterApply(repo, result, pruned);
}

}  // namespace

Error applyCmd(const Args& args) {
  TRY_ASSIGN(const ApplyOptions options, parseApplyOptions(args));
  TRY_ASSIGN(Repository repo, Repository::find());
  TRY_ASSIGN(const Scope scope, selectPackages(repo, options.packages));
  // One changing command at a time: an unlink meanwhile would delete the
  // repository file behind a link made here.
  Fd lock;
  if (!options.dryRun) {
    TRY_ASSIGN(lock, holdRepository(repo.path(), true));
  }
  const ApplyResult result = applyPackages(repo, scope.names, options, [&](const Told& told) {
    return writeOut(toldLine(options, told));
  });
  TRY(result.failure);
  return options.dryRun ? endDryRun(options, result) : endRun(repo, options, result, lock);
}

}  // namespace drelk
