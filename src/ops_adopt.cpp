// The moves of add and their guards: what may enter the repository, the
// making of a new package, a file or a directory's entries moved in.
#include "ops_adopt.h"

#include "config.h"
#include "ops_link.h"
#include "ops_replace.h"
#include "ops_walk.h"

namespace drelk {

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

// Only what unlink can copy back may enter the repository.
Error checkAdoptableKind(const std::string& path, mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)) return Error::success();
  return Error(path + " is not a regular file or directory; refusing to add");
}

// What add refuses to move into the repository, for the entry at path as
// st describes it: what unlink could not copy back, and links into the
// repository, which would move into the new package as links to another
// package's files, which that package's unlink would then delete from under
// them.
namespace {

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

}  // namespace drelk
