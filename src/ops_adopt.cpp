// add's engine: the guards on what may enter the repository, the
// examination of what is added and of where it goes, the making of a new
// package, a file or a directory's entries moved in, and the add noted.
#include "ops_adopt.h"

#include <algorithm>
#include <cerrno>

#include "config.h"
#include "ops_link.h"
#include "ops_note.h"
#include "ops_replace.h"
#include "ops_walk.h"
#include "path.h"

namespace drelk {

Result<RepoPlace> placeOfRepo(const std::string& repo) {
  TRY_ASSIGN(std::string real, resolvedPath(repo));
  return RepoPlace{repo, real};
}

namespace {

// Whether path, or what it resolves to, lies within the repository.
Result<bool> insideRepo(const std::string& path, const RepoPlace& repo) {
  if (liesWithinEntry(path, repo.path)) return true;
  TRY_ASSIGN(std::string real, resolvedPath(path));
  return liesWithinEntry(real, repo.real);
}

// Only what unlink can copy back may enter the repository: "%s is not a
// regular file or directory; refusing to add" for anything else.
Error checkAdoptableKind(const std::string& path, mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)) return Error::success();
  return Error(path + " is not a regular file or directory; refusing to add");
}

// A file the system of platform would not read once it is a link, which
// add would make it: a directory becomes a directory again, and stays.
Error checkReadThroughLink(std::string_view platform, const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return Error::success();
  const std::optional<std::string> why = linkIgnoredAt(platform, path);
  if (!why) return Error::success();
  return Error(path + ": " + *why + "; refusing to add");
}

}  // namespace

Error checkAdoptable(const std::string& path, const struct stat& st, const RepoPlace& repo) {
  TRY(checkAdoptableKind(path, st.st_mode));
  TRY(checkReadThroughLink(osKey, path, st.st_mode));
  if (!S_ISLNK(st.st_mode)) return Error::success();
  TRY_ASSIGN(std::string content, readLink(path));
  TRY_ASSIGN(bool intoRepo, insideRepo(linkDestination(path, content), repo));
  if (intoRepo) return Error(path + " links into repository " + repo.path + "; refusing to add");
  return Error::success();
}

// checkAdoptable for path and everything below it.
Error examineTree(const std::string& path, const RepoPlace& repo) {
  return walk(path, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    TRY_ASSIGN(const struct stat st, lstatAt(entry.dirFd, entry.name, entry.path));
    TRY(checkAdoptable(entry.path, st, repo));
    return WalkStep::proceed;
  });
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
  std::optional<std::string> rel = entryBelow(absPath, targetRoot);
  if (!rel) return Error("path " + absPath + " is outside target " + targetRoot);
  return *rel;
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

// The directory at rel of the package's files directory that receives an
// adopted directory's entries, with the adopted one's bits (the owner's own
// included, less the umask), so that a private directory stays private
// wherever it is applied; for rel "." that is the files directory, made
// with 0755 with the package.
Error makeReceivingDirectory(const std::string& destDir, const struct stat& adopted) {
  const mode_t bits = ((adopted.st_mode & 0777) | S_IRWXU) & ~fileCreationMask();
  TRY(ensureDir(destDir, bits, AtPath::followLink));
  return changeMode(destDir, bits);
}

// The package as add's questions found it, looked at again once add holds
// the repository: another add may have made it meanwhile, an unlink removed
// it, or its script changed. Returns its script's settings when it exists.
Result<LoadedPackage> recheckPackage(const Package& pkg, bool existed,
                                     const std::string& targetRoot,
                                     const std::optional<std::string>& home) {
  TRY_ASSIGN(bool exists, existsFollowing(pkg.dir));
  if (exists != existed) {
    return Error("package " + pkg.name + " changed while add was asking; nothing was moved");
  }
  if (!existed) return LoadedPackage{};
  TRY_ASSIGN(LoadedPackage loaded, loadPackageAbsolute(pkg));
  // One root, however the add that noted it spelled it.
  TRY_ASSIGN(const TargetRoot script, resolveTargetRoot(loaded.targetRoot, home));
  TRY_ASSIGN(const TargetRoot noted, resolveTargetRoot(targetRoot, home));
  if (!script.isSame(noted)) {
    return Error("package " + pkg.name + " targets " + loaded.targetRoot + ", not " + targetRoot);
  }
  return loaded;
}

// Makes a new package whole beside its place and renames it there in one
// step, so that a kill leaves either no package or one with its script, and
// never one without, which every later command would fail on. What was
// made beside is removed on a failure.
Error makePackage(const Package& pkg, const std::string& targetRoot, const std::string& staging) {
  Error made = makeDirectory(staging, 0755);
  if (made.ok()) made = makeDirectory(join(staging, "files"), 0755);
  if (made.ok()) made = writeConfig(join(staging, "config.lua"), targetRoot, pkg.script);
  if (made.ok()) made = renameNoReplace(staging, pkg.dir);
  if (!made.ok()) {
    if (!isTaken(made)) (void)removeAll(staging);
    return made;
  }
  return syncDirectory(dirName(pkg.dir));
}

// ---- An add ----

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
Error checkSameFileSystem(const AddSubject& subject, const std::string& destPath,
                          const std::string& filesDir) {
  TRY_ASSIGN(const dev_t dest, deviceOfNearest(filesDir));
  if (!subject.isDir()) {
    return subject.info.st_dev == dest ? Error::success() : crossDevice(subject.path, destPath);
  }
  for (const ExaminedEntry& e : subject.entries) {
    if (e.identity.dev != dest) {
      return crossDevice(join(subject.path, e.name), join(destPath, e.name));
    }
  }
  return Error::success();
}

// The note of an add, from the moment the package is made or anything
// moved until it is linked back: what the questions settled, for an add of
// the same path run again after a kill to finish (finishKilledAdd).
AddNote addNote(const std::string& repo, const AddSubject& subject, const AddPlan& plan,
                const std::string& staging) {
  AddNote note;
  note.repo = repo;
  note.path = subject.path;
  note.package = plan.pkg.name;
  note.targetRoot = plan.targetRoot;
  note.isDir = subject.isDir();
  note.newPackage = !plan.pkgExists;
  note.staging = join(repo, baseName(staging));
  return note;
}

// Moves what was examined, still the entries examined, to rel in the
// planned package, making the package first when it is new, and links the
// package back.
Error adoptInto(const Repository& repo, const AddSubject& subject,
                const std::vector<ExaminedEntry>& entries, const std::string& rel,
                const AddPlan& plan, const std::string& staging) {
  const Package& pkg = plan.pkg;
  if (plan.pkgExists) {
    TRY(ensureDir(pkg.files, 0755, AtPath::followLink));
  } else {
    TRY(makePackage(pkg, plan.targetRoot, staging));
  }
  if (subject.isDir()) {
    TRY(adoptDirectory(subject.path, subject.info, entries, rel, pkg));
  } else {
    TRY(adoptFile(subject.path, identityOf(subject.info), rel, pkg));
  }
  if (plan.pkgExists) {
    return applyPackage({repo, pkg.name, pkg.files, plan.root, plan.existing->loaded.cfg});
  }
  TRY_ASSIGN(packageConfig cfg, loadConfig(pkg.script, machineFacts()));
  return applyPackage({repo, pkg.name, pkg.files, plan.root, cfg});
}

}  // namespace

Result<AddSubject> examineForAdd(const std::string& absPath, const Repository& repo) {
  AddSubject subject;
  subject.path = absPath;
  TRY_ASSIGN(subject.info, lstatPath(absPath));
  if (S_ISLNK(subject.info.st_mode)) return Error(absPath + " is a symlink; refusing to add");
  TRY(checkAdoptableKind(absPath, subject.info.st_mode));
  subject.repo = RepoPlace{repo.path(), repo.real()};
  TRY(checkOutsideRepo(absPath, subject.isDir(), subject.repo));
  if (subject.isDir()) {
    TRY_ASSIGN(subject.entries, examineDirectory(absPath, subject.repo));
  }
  return subject;
}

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
  TRY_ASSIGN(std::string root, absPath(defaultTarget));
  return PackageRoot{std::move(matched), std::move(root)};
}

Result<std::string> checkDestination(const AddSubject& subject, const AddPlan& plan) {
  if (subject.isDir() && plan.pkgExists) {
    return Error("cannot merge a directory into an existing package yet");
  }
  TRY_ASSIGN(std::string rel, placeBelowTarget(subject.path, plan.targetRoot));
  const std::string destPath = join(plan.pkg.files, rel);
  if (!subject.isDir()) {
    TRY(checkNotIgnored(plan.pkg.name, plan.pkgExists ? &plan.existing->loaded.cfg : nullptr, rel,
                        subject.path));
    TRY(refuseTakenPlace(destPath));
  }
  TRY(checkSameFileSystem(subject, destPath, plan.pkg.files));
  return rel;
}

Error carryOutAdd(const Repository& repo, const AddSubject& subject, const AddPlan& plan,
                  const std::string& rel) {
  TRY(recheckChosenPackage(repo, plan));
  TRY(refuseChanged(subject.path, identityOf(subject.info)));
  std::vector<ExaminedEntry> entries;
  if (subject.isDir()) {
    TRY_ASSIGN(entries, examineDirectory(subject.path, subject.repo, &subject.entries));
  }
  TRY_ASSIGN(const std::string staging, unusedBesideName(plan.pkg.dir, ".new"));
  TRY_ASSIGN(const Note note, Note::write(addNote(repo.path(), subject, plan, staging)));
  return adoptInto(repo, subject, entries, rel, plan, staging);
}

}  // namespace drelk
