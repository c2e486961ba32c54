// apply: its flags, and the lines of what the road tells, carried out or
// as a dry run.
#include "main.h"
#include "ops_apply.h"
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
    } else if (arg == "--prune-orphans") {
      options.pruneOrphans = true;
    } else {
      return Error("unknown flag " + quote(arg));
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

// The end of a dry run: the stale links the real run would meet, and what
// it would do with them.
Error endDryRun(const ApplyOptions& options, const ApplyResult& result) {
  std::string lines;
  for (const TargetLinks::Link& link : result.orphans) {
    lines += "dry-run: prune orphan " + showPath(link.path) + "\n";
  }
  for (const std::string& path : result.stale) {
    lines +=
        std::string("dry-run: ") + (options.prune ? "prune " : "stale ") + showPath(path) + "\n";
  }
  TRY(writeOut(lines));
  // The real run would stop at the first conflict or script error.
  return result.toldFindings ? errFindings : Error::success();
}

// The end of the real run: the orphan links are removed, each while it
// still leads where it did; the stale links left are pruned, or offered.
Error endRun(const ApplyOptions& options, const ApplyResult& result) {
  for (const TargetLinks::Link& link : result.orphans) {
    TRY_ASSIGN(const bool removed, removeLinkLeadingTo(link.path, link.destination));
    if (removed) TRY(writeOut("removed orphan " + showPath(link.path) + "\n"));
  }
  if (result.stale.empty()) return Error::success();
  if (options.prune) return removeLinks(result.stale);
  TRY(writeOut("Stale links found: " + std::to_string(result.stale.size()) + "\n"));
  return handleStaleLinks(result.stale);
}

}  // namespace

Error applyCmd(const Args& args) {
  TRY_ASSIGN(const ApplyOptions options, parseApplyOptions(args));
  TRY_ASSIGN(const std::string repo, repoPath());
  if (!options.dryRun) TRY(finishKilledRuns(repo));
  TRY_ASSIGN(const std::vector<std::string> packages, listPackages(repo));
  const ApplyResult result = applyPackages(
      repo, packages, options, [&](const Told& told) { return printTold(options, told); });
  TRY(result.failure);
  return options.dryRun ? endDryRun(options, result) : endRun(options, result);
}

}  // namespace drelk
