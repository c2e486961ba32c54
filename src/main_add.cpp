// add: its questions, the examination of what it adopts, the adoption, a killed add finished.
#include <algorithm>
#include <cerrno>

#include "config.h"
#include "main.h"
#include "ops.h"
#include "path.h"
#include "repo.h"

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
  if (liesWithinEntry(path, repo.path)) return true;
  TRY_ASSIGN(std::string real, resolvedPath(path));
  return liesWithinEntry(real, repo.real);
}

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

// Only what unlink can copy back may enter the repository.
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

// What add refuses to move into the repository, for the entry at path as
// st describes it: what unlink could not copy back, and links into the
// repository, which would move into the new package as links to another
// package's files, which that package's unlink would then delete from under
// them.
Error checkAdoptable(const std::string& path, const struct stat& st, const RepoPlace& repo) {
  TRY(checkAdoptableKind(path, st.st_mode));
  TRY(checkReadThroughLink(osKey, path, st.st_mode));
  if (!S_ISLNK(st.st_mode)) return Error::success();
  TRY_ASSIGN(std::string content, readLink(path));
  TRY_ASSIGN(bool intoRepo, insideRepo(linkDestination(path, content), repo));
  if (intoRepo) return Error(path + " links into repository " + repo.path + "; refusing to add");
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
  if (!isSameEntry(loaded.targetRoot, targetRoot)) {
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

// The package add offers to merge the path into: for a file, the one whose
// target root is the nearest directory above it, where the file then keeps
// its place below that root; for a directory, one whose root is the
// directory itself. None for a repository not made yet.
Result<PackageRoot> packageToOffer(const std::string& repo, const std::string& defaultTarget,
                                   bool isDir) {
  TRY_ASSIGN(const bool repoExists, existsFollowing(repo));
  if (!repoExists) return PackageRoot{};
  if (!isDir) return findPackageByNearestRoot(repo, defaultTarget);
  TRY_ASSIGN(std::string matched, findPackageByTarget(repo, defaultTarget));
  TRY_ASSIGN(std::string root, drelk::absPath(defaultTarget));
  return PackageRoot{std::move(matched), std::move(root)};
}

// Asks which package takes what is at path (absolute) and, unless it is
// the package offered, below which target root (by default path's
// directory, or path itself for a directory): an existing package's
// own root is the one offered, since it takes no other. Changes nothing.
Result<AddPlan> askPackageAndTarget(const std::string& repo, const std::string& path, bool isDir) {
  const std::string defaultTarget = isDir ? path : dirName(path);
  TRY_ASSIGN(const PackageRoot offered, packageToOffer(repo, defaultTarget, isDir));
  TRY_ASSIGN(std::string pkgName,
             choosePackage(offered.name, defaultPackageName(path, defaultTarget)));
  AddPlan plan;
  plan.pkg = packageAt(repo, pkgName);
  TRY_ASSIGN(plan.pkgExists, existsFollowing(plan.pkg.dir));
  // An existing package keeps the root its script names: files linked
  // anywhere else would move there at the next apply.
  if (plan.pkgExists) {
    TRY_ASSIGN(plan.existing, loadPackageAbsolute(plan.pkg));
  }
  std::string targetInput = offered.targetRoot;
  if (offered.name.empty() || pkgName != offered.name) {
    TRY_ASSIGN(targetInput,
               promptWithDefault("Target path",
                                 plan.pkgExists ? plan.existing.targetRoot : defaultTarget));
  }
  TRY_ASSIGN(plan.targetRoot, drelk::absPath(expandHome(targetInput)));
  if (plan.pkgExists && !isSameEntry(plan.existing.targetRoot, plan.targetRoot)) {
    return Error("package " + pkgName + " targets " + plan.existing.targetRoot + ", not " +
                 plan.targetRoot);
  }
  return plan;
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
    TRY(checkNotIgnored(plan.pkg.name, plan.pkgExists ? &plan.existing.cfg : nullptr, rel,
                        absPath));
    TRY(refuseTakenPlace(destPath));
  }
  TRY(checkSameFileSystem(absPath, info, entries, destPath, plan.pkg.files));
  return rel;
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

// The note of an add, from the moment the package is made or anything
// moved until it is linked back: what the questions settled, for an add of
// the same path run again after a kill to finish (finishKilledAdd).
std::vector<std::string> addNoteFields(const std::string& absPath, bool isDir, const AddPlan& plan,
                                       const std::string& staging) {
  return {"add",
          absPath,
          plan.pkg.name,
          plan.targetRoot,
          isDir ? "directory" : "file",
          plan.pkgExists ? "existing" : "new",
          staging};
}

// Moves what was examined at absPath to rel in the planned package, making
// the package first when it is new, and links the package back.
Error adoptInto(const std::string& absPath, const struct stat& info,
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
  if (plan.pkgExists) return applyPackage(pkg.files, plan.targetRoot, plan.existing.cfg);
  TRY_ASSIGN(packageConfig cfg, loadConfig(pkg.script, machineFacts()));
  return applyPackage(pkg.files, plan.targetRoot, cfg);
}

// ---- An add that a kill cut short ----

// Whether the entry at path, as st describes it, was adopted already as
// dest: moved there and linked back, or a directory the link-back made
// anew at its place; or moved there half (two names of one file, where a
// move is a link and an unlink), whose old name then goes.
Result<bool> adoptedAlready(const std::string& path, const struct stat& st,
                            const std::string& dest) {
  Result<struct stat> there = lstatPath(dest);
  if (!there.ok()) return isGone(there.error()) ? Result<bool>(false) : Result<bool>(there.error());
  if (S_ISLNK(st.st_mode)) {
    TRY_ASSIGN(const std::string text, readLink(path));
    return text == dest;
  }
  if (S_ISDIR(st.st_mode)) return S_ISDIR(there->st_mode);
  if (!sameEntry(st, *there)) return false;
  TRY(removeEntry(path));
  return true;
}

// Moves into the package what is still at absPath of what add was adopting.
Error adoptTheRest(const std::string& absPath, const std::string& rel, const AddPlan& plan,
                   bool isDir, const RepoPlace& repo) {
  const std::string dest = join(plan.pkg.files, rel);
  Result<struct stat> found = lstatPath(absPath);
  if (!found.ok()) {
    // A file moved in and not linked back yet.
    if (!isDir && isGone(found.error()) && lstatPath(dest).ok()) return Error::success();
    return found.error();
  }
  const struct stat& st = *found;
  if (!isDir) {
    TRY_ASSIGN(const bool adopted, adoptedAlready(absPath, st, dest));
    if (adopted) return Error::success();
    TRY(checkAdoptable(absPath, st, repo));
    if (S_ISLNK(st.st_mode)) return Error(absPath + " is a symlink; refusing to add");
    TRY(checkNotIgnored(plan.pkg.name, &plan.existing.cfg, rel, absPath));
    return adoptFile(absPath, identityOf(st), rel, plan.pkg);
  }
  if (!S_ISDIR(st.st_mode)) return changedSinceExamined(absPath, "move");
  TRY(makeReceivingDirectory(dest, st));
  TRY_ASSIGN(Fd dir, openDirectory(absPath));
  std::vector<DirEntry> listed;
  TRY(listDirectory(std::move(dir), absPath, ListKinds::all, listed));
  std::vector<ExaminedEntry> rest;
  for (const DirEntry& e : listed) {
    const std::string path = join(absPath, e.name);
    TRY_ASSIGN(const struct stat entry, lstatPath(path));
    TRY_ASSIGN(const bool adopted, adoptedAlready(path, entry, join(dest, e.name)));
    if (adopted) continue;
    TRY(examineTree(path, repo));
    rest.push_back({e.name, identityOf(entry)});
  }
  for (const ExaminedEntry& e : rest) {
    TRY(moveExamined(join(absPath, e.name), e.identity, join(dest, e.name)));
  }
  return Error::success();
}

// Finishes the add a kill cut short as its note says: makes the new
// package if it is not made yet, moves what is still to move and links
// the package back.
Error finishKilledAdd(const std::vector<std::string>& note, const std::string& repo) {
  AddPlan plan;
  plan.pkg = packageAt(repo, note[2]);
  plan.targetRoot = note[3];
  const bool isDir = note[4] == "directory";
  const std::string& staging = note[6];
  TRY_ASSIGN(const bool exists, existsFollowing(plan.pkg.dir));
  if (!exists && note[5] == "new") {
    // What a kill left of the package while it was made holds nothing else.
    TRY(removeAll(staging));
    TRY(makePackage(plan.pkg, plan.targetRoot, staging));
  }
  TRY_ASSIGN(plan.existing, recheckPackage(plan.pkg, true, plan.targetRoot));
  TRY_ASSIGN(const RepoPlace repoPlace, placeOfRepo(repo));
  TRY_ASSIGN(const std::string rel, placeBelowTarget(note[1], plan.targetRoot));
  TRY(adoptTheRest(note[1], rel, plan, isDir, repoPlace));
  return applyPackage(plan.pkg.files, plan.targetRoot, plan.existing.cfg);
}

// Finishes an add of absPath that a kill cut short, holding the
// repository; false when there is none. Its note goes either way: an add
// that cannot be finished as it was asked ends as it would have then, and
// the next asks afresh.
Result<bool> resumeKilledAdd(const std::string& absPath, const std::string& repo) {
  TRY_ASSIGN(std::vector<LeftNote> notes, notesLeft(repo));
  for (LeftNote& note : notes) {
    const std::vector<std::string>& f = note.fields;
    if (f.size() != 7 || f[0] != "add" || f[1] != absPath) continue;
    TRY_ASSIGN(Fd lock, lockDirectory(repo));
    const Error finished = finishKilledAdd(f, repo);
    TRY(removeNote(note));
    TRY(finished);
    return true;
  }
  return false;
}

}  // namespace

Error addCmd(const Args& args) {
  if (args.empty()) return Error("missing path");
  // One path a run: each asks its own questions, and a second path refused
  // after the first was adopted would leave half the work done.
  if (args.size() > 1) return Error("too many arguments");
  TRY_ASSIGN(std::string absPath, drelk::absPath(args[0]));
  TRY_ASSIGN(std::string repo, repoPath());
  TRY_ASSIGN(const bool resumed, resumeKilledAdd(absPath, repo));
  if (resumed) return Error::success();
  TRY_ASSIGN(const struct stat info, lstatPath(absPath));
  if (S_ISLNK(info.st_mode)) return Error(absPath + " is a symlink; refusing to add");
  TRY(checkAdoptableKind(absPath, info.st_mode));
  const bool isDir = S_ISDIR(info.st_mode);

  TRY_ASSIGN(RepoPlace repoPlace, placeOfRepo(repo));
  TRY(checkOutsideRepo(absPath, isDir, repoPlace));
  std::vector<ExaminedEntry> entries;
  if (isDir) {
    TRY_ASSIGN(entries, examineDirectory(absPath, repoPlace));
  }
  TRY_ASSIGN(AddPlan plan, askPackageAndTarget(repo, absPath, isDir));
  TRY_ASSIGN(const std::string rel, checkDestination(absPath, info, entries, plan));

  // From here on add changes the repository: one such command at a time,
  // and the package and the directory as the questions found them.
  TRY(ensureDir(repo, 0755, AtPath::followLink));
  TRY_ASSIGN(Fd lock, lockDirectory(repo));
  TRY(finishKilledRuns(repo));
  TRY_ASSIGN(plan.existing, recheckPackage(plan.pkg, plan.pkgExists, plan.targetRoot));
  TRY(refuseChanged(absPath, identityOf(info)));
  if (isDir) {
    TRY_ASSIGN(entries, examineDirectory(absPath, repoPlace, &entries));
  }
  TRY_ASSIGN(const std::string staging, unusedBesideName(plan.pkg.dir, ".new"));
  TRY_ASSIGN(const Note note, Note::write(repo, addNoteFields(absPath, isDir, plan, staging)));
  return adoptInto(absPath, info, entries, rel, plan, staging);
}

}  // namespace drelk
