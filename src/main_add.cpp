// add: its flags and its questions; what it examines and adopts is
// ops_adopt's, a killed add's finisher ops_recover's.
#include <algorithm>

#include "main.h"
#include "ops_adopt.h"
#include "ops_link.h"
#include "ops_recover.h"
#include "path.h"
#include "repo.h"

namespace drelk {
namespace {

// name without its leading dots, which no package name may have.
std::string withoutLeadingDots(const std::string& name) {
  return name.substr(std::min(name.find_first_not_of('.'), name.size()));
}

// The default package name for the path added: the last element of the
// directory it is taken from, without its leading dots; but for a file
// directly in the home, whose directory's name says nothing of it, the
// file's own name without its leading dots and last extension (~/.tmux.conf
// offers tmux).
std::string defaultPackageName(const std::string& path, const std::string& dir) {
  if (path != dir && isHomeDir(dir)) {
    std::string name = withoutLeadingDots(baseName(path));
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    if (!name.empty()) return name;
  }
  return withoutLeadingDots(baseName(dir));
}

// What add's flags answer beforehand: "" for a question left to ask.
struct AddAnswers {
  std::string package;  // --package NAME
  std::string target;   // --target ROOT
};

struct AddArgs {
  std::string path;
  AddAnswers answers;
};

// One path, and "--package NAME" and "--target ROOT" anywhere. Fails with
// "missing path", "too many arguments" or "%s needs a value"; under
// --no-input without --package, with "--no-input: add needs --package
// NAME", since nothing else may say where the path goes.
Result<AddArgs> parseAddArgs(const Args& args) {
  AddArgs parsed;
  bool havePath = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--package" || arg == "--target") {
      if (i + 1 == args.size() || args[i + 1].empty()) return Error(arg + " needs a value");
      (arg == "--package" ? parsed.answers.package : parsed.answers.target) = args[++i];
    } else if (havePath) {
      // One path a run: each asks its own questions, and a second path
      // refused after the first was adopted would leave half the work done.
      return Error("too many arguments");
    } else {
      parsed.path = arg;
      havePath = true;
    }
  }
  if (!havePath) return Error("missing path");
  if (!mayAsk() && parsed.answers.package.empty()) {
    return Error("--no-input: add needs --package NAME");
  }
  return parsed;
}

// Which package takes the path: the one --package names, or else as the
// user answers: the matching one, or a named one.
Result<std::string> choosePackage(const std::string& matchedPkg, const std::string& defaultPkg,
                                  const AddAnswers& answers) {
  if (!answers.package.empty()) {
    TRY(checkPackageName(answers.package));
    return answers.package;
  }
  if (!matchedPkg.empty()) {
    TRY_ASSIGN(bool merge,
               promptYesNo("Merge into existing package " + quote(matchedPkg) + "?", true));
    if (merge) return matchedPkg;
  }
  TRY_ASSIGN(std::string name, promptWithDefault("Package name", defaultPkg));
  if (name.empty()) return Error("package name cannot be empty");
  TRY(checkPackageName(name));
  return name;
}

// Asks which package takes what is at path (absolute) and, unless it is
// the package offered, below which target root (by default path's
// directory, or path itself for a directory): an existing package's
// own root is the one offered, since it takes no other. Changes nothing.
Result<AddPlan> askPackageAndTarget(Repository& repo, const std::string& path, bool isDir,
                                    const AddAnswers& answers) {
  const std::string defaultTarget = isDir ? path : dirName(path);
  TRY_ASSIGN(const PackageRoot offered, packageToOffer(repo, defaultTarget, isDir));
  TRY_ASSIGN(std::string pkgName,
             choosePackage(offered.name, defaultPackageName(path, defaultTarget), answers));
  AddPlan plan;
  plan.pkg = repo.packageAt(pkgName);
  TRY_ASSIGN(plan.pkgExists, existsFollowing(plan.pkg.dir));
  // An existing package keeps the root its script names: files linked
  // anywhere else would move there at the next apply.
  if (plan.pkgExists) {
    TRY_ASSIGN(plan.existing, repo.package(pkgName));
    TRY(loadedPackage(*plan.existing).error());
  }
  std::string targetInput = offered.targetRoot;
  if (!answers.target.empty()) {
    targetInput = answers.target;
  } else if (offered.name.empty() || pkgName != offered.name) {
    TRY_ASSIGN(
        targetInput,
        promptWithDefault("Target path", plan.pkgExists ? plan.existing->root.abs : defaultTarget));
  }
  TRY_ASSIGN(plan.root, resolveTargetRoot(expandHome(targetInput), repo.home()));
  plan.targetRoot = plan.root.abs;
  if (plan.pkgExists && !plan.existing->root.isSame(plan.root)) {
    return Error("package " + pkgName + " targets " + plan.existing->root.abs + ", not " +
                 plan.targetRoot);
  }
  return plan;
}

}  // namespace

Error addCmd(const Args& args) {
  TRY_ASSIGN(const AddArgs parsed, parseAddArgs(args));
  TRY_ASSIGN(std::string absPath, drelk::absPath(parsed.path));
  TRY_ASSIGN(Repository repository, Repository::find());
  const std::string& repo = repository.path();
  TRY_ASSIGN(const bool resumed, finishKilledAdd(absPath, repository));
  if (resumed) return Error::success();
  TRY_ASSIGN(const AddSubject subject, examineForAdd(absPath, repository));
  if (!subject.isDir()) {
    // An app's save over a link: its package has the file already.
    TRY_ASSIGN(const std::string owner, packageAdoptingFrom(repository, absPath));
    if (!owner.empty()) {
      return Error(showPath(absPath) + " is a place of package " + showPath(owner) +
                   " already; use drelk adopt to take this version into the repository");
    }
  }
  TRY_ASSIGN(const AddPlan plan,
             askPackageAndTarget(repository, absPath, subject.isDir(), parsed.answers));
  TRY_ASSIGN(const std::string rel, checkDestination(subject, plan));

  // From here on add changes the repository: one such command at a time.
  TRY(ensureDir(repo, 0755, AtPath::followLink));
  TRY_ASSIGN(const Fd lock, holdRepository(repo, true));
  return carryOutAdd(repository, subject, plan, rel);
}

}  // namespace drelk
