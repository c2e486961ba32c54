#include "main.h"
#include "ops.h"
#include "path.h"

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

// Each link of the plan replaced by its copy, reporting each once it
// stands; the first failure ends it, the places before it restored.
Error restoreAll(const std::vector<RestoreStep>& plan) {
  for (const RestoreStep& step : plan) {
    if (!step.restore) continue;
    TRY(restoreOne(step));
    TRY(writeOut("restored " + step.target + "\n"));
  }
  return Error::success();
}

Error printDryRun(const std::vector<RestoreStep>& plan) {
  std::string lines;
  for (const RestoreStep& step : plan) {
    if (step.restore) lines += "dry-run: restore " + step.target + "\n";
  }
  return writeOut(lines);
}

// unlink and remove are one operation under two names.
Error unlinkOrRemove(const Args& args) {
  TRY_ASSIGN(ParsedPackageArgs parsed, parsePackageFlags(args));
  TRY_ASSIGN(PackageSpec spec, resolvePackageSpec(parsed.pkg));
  // "." is the repository itself and ".git" its history: never packages.
  if (spec.pkgName[0] == '.') return Error("invalid package name " + quote(spec.pkgName));
  TRY_ASSIGN(std::string repo, repoPath());
  const Package pkg = packageAt(repo, spec.pkgName);
  TRY_ASSIGN(LoadedPackage loaded, loadPackage(pkg));
  if (Result<struct stat> files = statPath(pkg.files); !files.ok()) return files.error();
  // An add into this package meanwhile would lose its file to the deletion.
  TRY_ASSIGN(Fd lock, lockDirectory(repo));
  TRY_ASSIGN(std::vector<RestoreStep> plan,
             planRestore(pkg.files, loaded.targetRoot, spec.relPath));
  if (parsed.flags.dryRun) return printDryRun(plan);
  TRY(restoreAll(plan));
  if (spec.relPath.empty()) {
    TRY(removePackageDir(pkg));
    return writeOut("removed package " + spec.pkgName + "\n");
  }
  TRY(removeAll(join(pkg.files, spec.relPath)));
  return writeOut("removed " + spec.pkgName + ":" + spec.relPath + "\n");
}

}  // namespace

Error unlinkCmd(const Args& args) { return unlinkOrRemove(args); }
Error removeCmd(const Args& args) { return unlinkOrRemove(args); }

}  // namespace drelk
