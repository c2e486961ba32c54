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

// The line a dry run prints for what the road tells.
std::string dryRunLine(const Told& told) {
  const std::string place = showPath(told.place);
  switch (told.what) {
    case Told::What::madeDirectory:
      return "dry-run: mkdir " + place + "\n";
    case Told::What::madeLink:
      return "dry-run: link " + place + "\n";
    case Told::What::relinked:
      return "dry-run: relinked " + place + "\n";
    case Told::What::backedUp:
      return "dry-run: backed up " + place + " to " + showPath(told.backupName) + "\n";
    case Told::What::conflict:
    case Told::What::scriptError:
      return "dry-run: " + showPath(told.pkg) + ": " + told.error.message() + "\n";
  }
  return "";
}

// The line the real run prints: a relink and a backup are told, as soon as
// they are done; what it makes is silent.
std::string doneLine(const Told& told) {
  switch (told.what) {
    case Told::What::relinked:
      return "relinked " + showPath(told.place) + "\n";
    case Told::What::backedUp:
      return "backed up " + showPath(told.place) + " to " + showPath(told.backupName) + "\n";
    default:
      return "";
  }
}

Error printTold(const ApplyOptions& options, const Told& told) {
  const std::string line = options.dryRun ? dryRunLine(told) : doneLine(told);
  return line.empty() ? Error::success() : writeOut(line);
}

// The places of a package that the run changed, or a dry run would: what
// it made, relinked and backed up, then its stale links pruned (or
// unlinked by the dialogue).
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

// The lines of the hooks a dry run would run: those of the packages whose
// plan changes something, unless the real run would stop first.
std::string dryRunHookLines(const ApplyOptions& options, const ApplyResult& result) {
  if (options.noHooks || result.toldFindings) return "";
  std::set<std::string> pruned;
  if (options.prune) {
    pruned.insert(result.stale.begin(), result.stale.end());
    for (const std::string& path : result.mendedLater) pruned.erase(path);
  }
  std::string lines;
  for (const PackageChanges& changes : result.packages) {
    if (!changes.afterApply.empty() && !changedPlaces(changes, pruned).empty()) {
      lines += dryRunHookLine(changes.name, "after_apply");
    }
  }
  return lines;
}

// The end of a dry run: the stale links the real run would meet, and what
// it would do with them; then the hooks it would run.
Error endDryRun(const ApplyOptions& options, const ApplyResult& result) {
  std::string lines;
  for (const TargetLinks::Link& link : result.orphans) {
    lines += "dry-run: prune orphan " + showPath(link.path) + "\n";
  }
  const std::set<std::string> mended(result.mendedLater.begin(), result.mendedLater.end());
  for (const std::string& path : result.stale) {
    if (options.prune && mended.count(path) != 0) {
      lines += "dry-run: skipped " + showPath(path) + ": no longer a stale link\n";
      continue;
    }
    lines +=
        std::string("dry-run: ") + (options.prune ? "prune " : "stale ") + showPath(path) + "\n";
  }
  TRY(writeOut(lines + dryRunHookLines(options, result)));
  // The real run would stop at the first conflict or script error.
  return result.toldFindings ? errFindings : Error::success();
}

// The orphan links are removed, each while it still leads where it did;
// the stale links left are pruned, or offered, and pruned hears of each
// place that changed.
Error handleStale(const Repository& repo, const ApplyOptions& options, const ApplyResult& result,
                  std::set<std::string>& pruned) {
  for (const TargetLinks::Link& link : result.orphans) {
    TRY_ASSIGN(const bool removed, removeLinkLeadingTo(link.path, link.destination));
    if (removed) TRY(writeOut("removed orphan " + showPath(link.path) + "\n"));
  }
  if (result.stale.empty()) return Error::success();
  const PlaceChanged changed = [&](const std::string& path) { pruned.insert(path); };
  if (options.prune) return removeLinks(repo, result.stale, changed);
  TRY(writeOut("Stale links found: " + std::to_string(result.stale.size()) + "\n"));
  return handleStaleLinks(repo, result.stale, changed);
}

// Runs the after_apply hook of each package the run changed, in package
// order; one that fails is told at once, and the others still run. The
// notes of the run's own work are gone by now, each with its work, and
// what killed runs left meanwhile is finished first.
Error runAfterApply(const Repository& repo, const ApplyResult& result,
                    const std::set<std::string>& pruned) {
  std::vector<std::pair<const PackageChanges*, std::vector<std::string>>> due;
  for (const PackageChanges& changes : result.packages) {
    std::vector<std::string> places = changedPlaces(changes, pruned);
    if (!changes.afterApply.empty() && !places.empty()) due.emplace_back(&changes, places);
  }
  if (due.empty()) return Error::success();
  {
    // Held while it finishes, and let go before the hooks, which may run drelk.
    TRY_ASSIGN(const Fd held, holdRepository(repo.path(), true));
  }
  bool failed = false;
  for (const auto& [changes, places] : due) {
    const Package pkg = repo.packageAt(changes->name);
    const Error ran = runHook(
        {"after_apply", &changes->afterApply, &pkg, repo.path(), changes->targetRoot, &places});
    if (!ran.ok()) {
      failed = true;
      TRY(writeErr("drelk: " + ran.message() + "\n"));
    }
  }
  return failed ? errFindings : Error::success();
}

// The end of the real run: the orphans and the stale links, the repository
// held, then the hooks, with the lock let go.
Error endRun(const Repository& repo, const ApplyOptions& options, const ApplyResult& result,
             Fd& lock) {
  std::set<std::string> pruned;
  TRY(handleStale(repo, options, result, pruned));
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
  const ApplyResult result = applyPackages(
      repo, scope.names, options, [&](const Told& told) { return printTold(options, told); });
  TRY(result.failure);
  return options.dryRun ? endDryRun(options, result) : endRun(repo, options, result, lock);
}

}  // namespace drelk
