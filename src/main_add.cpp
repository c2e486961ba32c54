#include "config.h"
#include "main.h"
#include "ops.h"
#include "path.h"

namespace drelk {
namespace {

// The repository as its path reads and as the file system resolves it: a
// guard comparing only the text would miss a link on either side.
struct RepoPlace {
  std::string path;
  std::string real;
};

Result<RepoPlace> placeOfRepo(const std::string& repo) {
  TRY_ASSIGN(std::string real, resolvedPath(repo));
  return RepoPlace{repo, real};
}

// Whether path, or what it resolves to, lies within the repository.
Result<bool> insideRepo(const std::string& path, const RepoPlace& repo) {
  if (liesWithin(path, repo.path)) return true;
  TRY_ASSIGN(std::string real, resolvedPath(path));
  return liesWithin(real, repo.real);
}

// Adopting the repository, or a directory holding it, would move the
// repository into itself entry by entry.
Error checkOutsideRepo(const std::string& absPath, bool isDir, const RepoPlace& repo) {
  TRY_ASSIGN(bool inside, insideRepo(absPath, repo));
  if (inside) return Error("path " + absPath + " is inside repository " + repo.path);
  if (!isDir) return Error::success();
  TRY_ASSIGN(std::string real, resolvedPath(absPath));
  if (liesWithin(repo.path, absPath) || liesWithin(repo.real, real)) {
    return Error("path " + absPath + " contains repository " + repo.path);
  }
  return Error::success();
}

// Only what unlink can copy back may enter the repository.
Error checkAdoptableKind(const std::string& path, mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)) return Error::success();
  return Error(path + " is not a regular file or directory; refusing to add");
}

// The default package name: the directory's last element without its
// leading dots, which no package name may have.
std::string defaultPackageName(const std::string& dir) {
  const std::string base = baseName(dir);
  return base.substr(std::min(base.find_first_not_of('.'), base.size()));
}

// Asks which package takes the path: the matching one, or a named one.
Result<std::string> choosePackage(const std::string& matchedPkg, const std::string& defaultPkg) {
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

// Examines everything below an adopted directory before anything moves.
// What unlink could not copy back is refused, and so are links into the
// repository: they would move into the new package as links to another
// package's files, which that package's unlink would then delete from under
// them. Returns the directory's own entries as examined.
Result<std::vector<ExaminedEntry>> examineDirectory(const std::string& dir, const RepoPlace& repo) {
  std::vector<ExaminedEntry> entries;
  TRY(walk(dir, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.path == dir) return WalkStep::proceed;
    TRY_ASSIGN(const struct stat st, lstatAt(entry.dirFd, entry.name, entry.path));
    TRY(checkAdoptableKind(entry.path, st.st_mode));
    if (S_ISLNK(st.st_mode)) {
      TRY_ASSIGN(std::string content, readLink(entry.path));
      TRY_ASSIGN(bool intoRepo, insideRepo(linkDestination(entry.path, content), repo));
      if (intoRepo) {
        return Error(entry.path + " links into repository " + repo.path + "; refusing to add");
      }
    }
    if (dirName(entry.path) == dir) entries.push_back({entry.name, identityOf(st)});
    return WalkStep::proceed;
  }));
  return entries;
}

// A file that the package's patterns ignore, or that lies below a directory
// they ignore, would be moved in and never linked back: gone from its place,
// and deleted by the package's unlink. cfg is null for a new package, whose
// script ignores nothing.
Error checkNotIgnored(const std::string& pkgName, const packageConfig* cfg, const std::string& rel,
                      const std::string& absPath) {
  for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    if (shouldIgnorePath(rel.substr(0, end), cfg)) {
      return Error(absPath + " is ignored by package " + pkgName + "; refusing to add");
    }
    if (end == std::string::npos) return Error::success();
  }
}

// absPath relative to targetRoot, the place it keeps in the files directory.
Result<std::string> placeBelowTarget(const std::string& absPath, const std::string& targetRoot) {
  TRY_ASSIGN(std::string rel, relPath(targetRoot, absPath));
  if (leavesBase(rel)) return Error("path " + absPath + " is outside target " + targetRoot);
  return rel;
}

// Moves a file into the package's files directory at rel, its place below
// the target root.
Error adoptFile(const std::string& absPath, const EntryIdentity& examined, const std::string& rel,
                const Package& pkg) {
  const std::string destPath = join(pkg.files, rel);
  TRY(ensureDir(dirName(destPath), 0755, AtPath::followLink));
  TRY(refuseTakenPlace(destPath));
  return moveExamined(absPath, examined, destPath);
}

// Moves a directory's entries into the new package's files directory at
// rel, the directory's place below the target root; the directory itself
// stays. The directory that receives them takes the adopted one's bits (the
// owner's own included, less the umask), so that a private directory stays
// private wherever it is applied; for rel "." that is the files directory,
// which add has just made.
Error adoptDirectory(const std::string& absPath, const struct stat& examined,
                     const std::vector<ExaminedEntry>& entries, const std::string& rel,
                     const Package& pkg) {
  TRY(refuseChanged(absPath, identityOf(examined)));
  const std::string destDir = join(pkg.files, rel);
  const mode_t bits = ((examined.st_mode & 0777) | S_IRWXU) & ~fileCreationMask();
  TRY(ensureDir(destDir, bits, AtPath::followLink));
  // The files directory itself was made before, with 0755.
  TRY(changeMode(destDir, bits));
  return moveDirContents(absPath, destDir, entries);
}

// The package as add's questions found it, looked at again once add holds
// the repository: another add may have made it meanwhile, an unlink removed
// it, or its script changed. Returns its script's settings when it exists.
Result<LoadedPackage> recheckPackage(const Package& pkg, bool existed,
                                     const std::string& targetRoot) {
  TRY_ASSIGN(bool exists, existsFollowing(pkg.dir));
  if (exists != existed) {
    return Error("package " + pkg.name + " changed while add was asking; nothing was moved");
  }
  if (!existed) return LoadedPackage{};
  TRY_ASSIGN(LoadedPackage loaded, loadPackageAbsolute(pkg));
  if (loaded.targetRoot != targetRoot) {
    return Error("package " + pkg.name + " targets " + loaded.targetRoot + ", not " + targetRoot);
  }
  return loaded;
}

// Where an adopted path goes, as add's questions settle it.
struct AddPlan {
  Package pkg;
  bool pkgExists = false;
  LoadedPackage existing;  // the existing package's script, when pkgExists
  std::string targetRoot;  // absolute
};

// Asks which package takes what is at defaultTarget's place and, unless it
// is the matching package, below which target root. Changes nothing.
Result<AddPlan> askPackageAndTarget(const std::string& repo, const std::string& defaultTarget) {
  TRY_ASSIGN(std::string matchedPkg, findPackageByTarget(repo, defaultTarget));
  TRY_ASSIGN(std::string pkgName, choosePackage(matchedPkg, defaultPackageName(defaultTarget)));
  AddPlan plan;
  plan.pkg = packageAt(repo, pkgName);
  TRY_ASSIGN(plan.pkgExists, existsFollowing(plan.pkg.dir));
  // An existing package keeps the root its script names: files linked
  // anywhere else would move there at the next apply.
  if (plan.pkgExists) {
    TRY_ASSIGN(plan.existing, loadPackageAbsolute(plan.pkg));
  }
  std::string targetInput = defaultTarget;
  if (matchedPkg.empty() || pkgName != matchedPkg) {
    TRY_ASSIGN(targetInput, promptWithDefault("Target path", defaultTarget));
  }
  TRY_ASSIGN(plan.targetRoot, drelk::absPath(expandHome(targetInput)));
  if (plan.pkgExists && plan.existing.targetRoot != plan.targetRoot) {
    return Error("package " + pkgName + " targets " + plan.existing.targetRoot + ", not " +
                 plan.targetRoot);
  }
  return plan;
}

// Moves what was examined at absPath into the planned package, making the
// package first when it is new, and links the package back.
Error adoptInto(const std::string& absPath, const struct stat& info,
                const std::vector<ExaminedEntry>& entries, const AddPlan& plan) {
  const Package& pkg = plan.pkg;
  TRY(ensureDir(pkg.files, 0755, AtPath::followLink));
  if (!plan.pkgExists) TRY(writeConfig(pkg.script, plan.targetRoot));
  TRY_ASSIGN(std::string rel, placeBelowTarget(absPath, plan.targetRoot));
  if (S_ISDIR(info.st_mode)) {
    TRY(adoptDirectory(absPath, info, entries, rel, pkg));
  } else {
    TRY(checkNotIgnored(pkg.name, plan.pkgExists ? &plan.existing.cfg : nullptr, rel, absPath));
    TRY(adoptFile(absPath, identityOf(info), rel, pkg));
  }
  if (plan.pkgExists) return applyPackage(pkg.files, plan.targetRoot, plan.existing.cfg);
  TRY_ASSIGN(packageConfig cfg, loadConfig(pkg.script));
  return applyPackage(pkg.files, plan.targetRoot, cfg);
}

}  // namespace

Error addCmd(const Args& args) {
  if (args.empty()) return Error("missing path");
  // One path a run: each asks its own questions, and a second path refused
  // after the first was adopted would leave half the work done.
  if (args.size() > 1) return Error("too many arguments");
  TRY_ASSIGN(std::string absPath, drelk::absPath(args[0]));
  TRY_ASSIGN(const struct stat info, lstatPath(absPath));
  if (S_ISLNK(info.st_mode)) return Error(absPath + " is a symlink; refusing to add");
  TRY(checkAdoptableKind(absPath, info.st_mode));
  const bool isDir = S_ISDIR(info.st_mode);

  TRY_ASSIGN(std::string repo, repoPath());
  TRY_ASSIGN(RepoPlace repoPlace, placeOfRepo(repo));
  TRY(checkOutsideRepo(absPath, isDir, repoPlace));
  std::vector<ExaminedEntry> entries;
  if (isDir) {
    TRY_ASSIGN(entries, examineDirectory(absPath, repoPlace));
  }
  TRY(ensureDir(repo, 0755, AtPath::followLink));
  TRY_ASSIGN(AddPlan plan, askPackageAndTarget(repo, isDir ? absPath : dirName(absPath)));

  // From here on add changes the repository: one such command at a time,
  // and the package as the questions found it.
  TRY_ASSIGN(Fd lock, lockDirectory(repo));
  TRY_ASSIGN(plan.existing, recheckPackage(plan.pkg, plan.pkgExists, plan.targetRoot));
  if (isDir && plan.pkgExists) {
    TRY(ensureDir(plan.pkg.files, 0755, AtPath::followLink));
    return Error("cannot merge a directory into an existing package yet");
  }
  return adoptInto(absPath, info, entries, plan);
}

}  // namespace drelk
