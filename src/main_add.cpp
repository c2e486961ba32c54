// add: its questions, the examination of what it adopts, the adoption, a killed add finished.
#include <algorithm>
#include <cerrno>

#include "config.h"
#include "main.h"
#include "ops_adopt.h"
#include "ops_link.h"
#include "ops_note.h"
#include "ops_recover.h"
#include "ops_replace.h"
#include "ops_walk.h"
#include "path.h"
#include "repo.h"

namespace drelk {
namespace {

// Adopting the repository, or a directory holding it, would move the
// repository into itself entry by entry.
Error checkOutsideRepo(const std::string& absPath, bool isDir, const RepoPlace& repo) {
  TRY_ASSIGN(bool inside, insideRepo(absPath, repo));
  if (inside) return Error("path " + absPath + " is inside repository " + repo.path);
  if (!isDir) return Error::success();
  TRY_ASSIGN(std::string real, resolvedPath(absPath));
  if (liesWithinEntry(repo.path, absPath) || liesWithinEntry(repo.real, real)) {
    return Error("path " + absPath + " contains repository " + repo.path);
  }
  return Error::success();
}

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

// Examines everything below an adopted directory before anything moves
// (checkAdoptable). Returns the directory's own entries as examined. Given
// the entries an earlier examination returned, each must still be the
// entry examined then ("%s has changed since it was examined; refusing to
// move it"): what changed while add asked is looked at afresh.
Result<std::vector<ExaminedEntry>> examineDirectory(
    const std::string& dir, const RepoPlace& repo,
    const std::vector<ExaminedEntry>* before = nullptr) {
  std::vector<ExaminedEntry> entries;
  TRY(walk(dir, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.path == dir) return WalkStep::proceed;
    TRY_ASSIGN(const struct stat st, lstatAt(entry.dirFd, entry.name, entry.path));
    if (dirName(entry.path) == dir) {
      if (before != nullptr) {
        auto same = std::find_if(before->begin(), before->end(),
                                 [&](const ExaminedEntry& e) { return e.name == entry.name; });
        if (same == before->end() || same->identity != identityOf(st)) {
          return changedSinceExamined(entry.path, "move");
        }
      }
      entries.push_back({entry.name, identityOf(st)});
    }
    TRY(checkAdoptable(entry.path, st, repo));
    return WalkStep::proceed;
  }));
  return entries;
}

// Moves a directory's entries into the new package's files directory at
// rel, the directory's place below the target root; the directory itself
// stays.
Error adoptDirectory(const std::string& absPath, const struct stat& examined,
                     const std::vector<ExaminedEntry>& entries, const std::string& rel,
                     const Package& pkg) {
  TRY(refuseChanged(absPath, identityOf(examined)));
  const std::string destDir = join(pkg.files, rel);
  TRY(makeReceivingDirectory(destDir, examined));
  return moveDirContents(absPath, destDir, entries);
}

// Where an adopted path goes, as add's questions settle it.
struct AddPlan {
  Package pkg;
  bool pkgExists = false;
  const PackageState* existing = nullptr;  // the existing package, when pkgExists
  std::string targetRoot;  // absolute
  TargetRoot root;         // the same, resolved
};

// The package add offers to merge the path into: for a file, the one whose
// target root is the nearest directory above it, where the file then keeps
// its place below that root; for a directory, one whose root is the
// directory itself. None for a repository not made yet.
Result<PackageRoot> packageToOffer(Repository& repo, const std::string& defaultTarget, bool isDir) {
  TRY_ASSIGN(const bool repoExists, existsFollowing(repo.path()));
  if (!repoExists) return PackageRoot{};
  if (!isDir) {
    // Where several packages share the nearest root (every package of a
    // Stow-style repository targets the home), none is more likely meant
    // than another: the user names one.
    TRY_ASSIGN(PackageRoot nearest, findPackageByNearestRoot(repo, defaultTarget));
    if (nearest.shared) return PackageRoot{};
    return nearest;
  }
  TRY_ASSIGN(std::string matched, findPackageByTarget(repo, defaultTarget));
  TRY_ASSIGN(std::string root, drelk::absPath(defaultTarget));
  return PackageRoot{std::move(matched), std::move(root)};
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

// The package as add's questions found it, looked at again once add holds
// the repository: another add may have made it meanwhile, an unlink
// removed it, or its script changed. Its script is not run again.
Error recheckChosenPackage(const Repository& repo, const AddPlan& plan) {
  TRY_ASSIGN(bool same, existsFollowing(plan.pkg.dir));
  same = same == plan.pkgExists;
  if (same && plan.pkgExists) {
    TRY_ASSIGN(same, repo.scriptUnchanged(*plan.existing));
  }
  if (same) return Error::success();
  return Error("package " + plan.pkg.name + " changed while add was asking; nothing was moved");
}

// What a move cannot do, said as the rename would say it, before the
// package is made or anything moved.
Error crossDevice(const std::string& from, const std::string& to) {
  return Error::fromErrno("rename", from, to, EXDEV);
}

// The device of path or, where it is not made yet, of the nearest directory
// above it that is.
Result<dev_t> deviceOfNearest(std::string path) {
  for (;;) {
    Result<struct stat> st = statPath(path);
    if (st.ok()) return st->st_dev;
    if (!isGone(st.error()) || dirName(path) == path) return st.error();
    path = dirName(path);
  }
}

// A rename moves nothing to another file system: the file, or each of the
// directory's entries, must lie on the one that holds the files directory.
Error checkSameFileSystem(const std::string& absPath, const struct stat& info,
                          const std::vector<ExaminedEntry>& entries, const std::string& destPath,
                          const std::string& filesDir) {
  TRY_ASSIGN(const dev_t dest, deviceOfNearest(filesDir));
  if (!S_ISDIR(info.st_mode)) {
    return info.st_dev == dest ? Error::success() : crossDevice(absPath, destPath);
  }
  for (const ExaminedEntry& e : entries) {
    if (e.identity.dev != dest) return crossDevice(join(absPath, e.name), join(destPath, e.name));
  }
  return Error::success();
}

// Everything add checks about where the examined path goes, before it
// makes anything: a directory is never merged into an existing package, a
// path lies below the target root, a file is neither ignored by the
// package nor in the way of one of its files, and nothing needs a move to
// another file system. Returns where the path goes below the files
// directory.
Result<std::string> checkDestination(const std::string& absPath, const struct stat& info,
                                     const std::vector<ExaminedEntry>& entries,
                                     const AddPlan& plan) {
  const bool isDir = S_ISDIR(info.st_mode);
  if (isDir && plan.pkgExists)
    return Error("cannot merge a directory into an existing package yet");
  TRY_ASSIGN(std::string rel, placeBelowTarget(absPath, plan.targetRoot));
  const std::string destPath = join(plan.pkg.files, rel);
  if (!isDir) {
    TRY(checkNotIgnored(plan.pkg.name, plan.pkgExists ? &plan.existing->loaded.cfg : nullptr, rel,
                        absPath));
    TRY(refuseTakenPlace(destPath));
  }
  TRY(checkSameFileSystem(absPath, info, entries, destPath, plan.pkg.files));
  return rel;
}

// The note of an add, from the moment the package is made or anything
// moved until it is linked back: what the questions settled, for an add of
// the same path run again after a kill to finish (finishKilledAdd).
AddNote addNote(const std::string& repo, const std::string& absPath, bool isDir,
                const AddPlan& plan, const std::string& staging) {
  AddNote note;
  note.repo = repo;
  note.path = absPath;
  note.package = plan.pkg.name;
  note.targetRoot = plan.targetRoot;
  note.isDir = isDir;
  note.newPackage = !plan.pkgExists;
  note.staging = join(repo, baseName(staging));
  return note;
}

// Moves what was examined at absPath to rel in the planned package, making
// the package first when it is new, and links the package back.
Error adoptInto(const Repository& repo, const std::string& absPath, const struct stat& info,
                const std::vector<ExaminedEntry>& entries, const std::string& rel,
                const AddPlan& plan, const std::string& staging) {
  const Package& pkg = plan.pkg;
  if (plan.pkgExists) {
    TRY(ensureDir(pkg.files, 0755, AtPath::followLink));
  } else {
    TRY(makePackage(pkg, plan.targetRoot, staging));
  }
  if (S_ISDIR(info.st_mode)) {
    TRY(adoptDirectory(absPath, info, entries, rel, pkg));
  } else {
    TRY(adoptFile(absPath, identityOf(info), rel, pkg));
  }
  if (plan.pkgExists) {
    return applyPackage({repo, pkg.name, pkg.files, plan.root, plan.existing->loaded.cfg});
  }
  TRY_ASSIGN(packageConfig cfg, loadConfig(pkg.script, machineFacts()));
  return applyPackage({repo, pkg.name, pkg.files, plan.root, cfg});
}

}  // namespace

Error addCmd(const Args& args) {
  TRY_ASSIGN(const AddArgs parsed, parseAddArgs(args));
  TRY_ASSIGN(std::string absPath, drelk::absPath(parsed.path));
  TRY_ASSIGN(Repository repository, Repository::find());
  const std::string& repo = repository.path();
  TRY_ASSIGN(const bool resumed, finishKilledAdd(absPath, repository));
  if (resumed) return Error::success();
  TRY_ASSIGN(const struct stat info, lstatPath(absPath));
  if (S_ISLNK(info.st_mode)) return Error(absPath + " is a symlink; refusing to add");
  TRY(checkAdoptableKind(absPath, info.st_mode));
  const bool isDir = S_ISDIR(info.st_mode);

  const RepoPlace repoPlace{repo, repository.real()};
  TRY(checkOutsideRepo(absPath, isDir, repoPlace));
  std::vector<ExaminedEntry> entries;
  if (isDir) {
    TRY_ASSIGN(entries, examineDirectory(absPath, repoPlace));
  } else {
    // An app's save over a link: its package has the file already.
    TRY_ASSIGN(const std::string owner, packageAdoptingFrom(repository, absPath));
    if (!owner.empty()) {
      return Error(showPath(absPath) + " is a place of package " + showPath(owner) +
                   " already; use drelk adopt to take this version into the repository");
    }
  }
  TRY_ASSIGN(AddPlan plan, askPackageAndTarget(repository, absPath, isDir, parsed.answers));
  TRY_ASSIGN(const std::string rel, checkDestination(absPath, info, entries, plan));

  // From here on add changes the repository: one such command at a time,
  // and the package and the directory as the questions found them.
  TRY(ensureDir(repo, 0755, AtPath::followLink));
  TRY_ASSIGN(const Fd lock, holdRepository(repo, true));
  TRY(recheckChosenPackage(repository, plan));
  TRY(refuseChanged(absPath, identityOf(info)));
  if (isDir) {
    TRY_ASSIGN(entries, examineDirectory(absPath, repoPlace, &entries));
  }
  TRY_ASSIGN(const std::string staging, unusedBesideName(plan.pkg.dir, ".new"));
  TRY_ASSIGN(const Note note, Note::write(addNote(repo, absPath, isDir, plan, staging)));
  return adoptInto(repository, absPath, info, entries, rel, plan, staging);
}

}  // namespace drelk
