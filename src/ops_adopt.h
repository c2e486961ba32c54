// What add does to move a user's entries into a package, shared by add and
// by the finisher of an add a kill cut short: the guards on what may enter
// the repository, the making of a new package, and the moves.
#pragma once

#include <sys/stat.h>

#include <string>

#include "repo.h"
#include "util.h"

namespace drelk {

struct packageConfig;

// The repository as its path reads and as the file system resolves it: a
// guard comparing only the text would miss a link on either side.
struct RepoPlace {
  std::string path;
  std::string real;
};
Result<RepoPlace> placeOfRepo(const std::string& repo);

// Whether path, or what it resolves to, lies within the repository.
Result<bool> insideRepo(const std::string& path, const RepoPlace& repo);

// Only what unlink can copy back may enter the repository: "%s is not a
// regular file or directory; refusing to add" for anything else.
Error checkAdoptableKind(const std::string& path, mode_t mode);

// What add refuses to move into the repository, for the entry at path as
// st describes it: what unlink could not copy back, and links into the
// repository, which would move into the new package as links to another
// package's files, which that package's unlink would then delete from under
// them.
Error checkAdoptable(const std::string& path, const struct stat& st, const RepoPlace& repo);
// checkAdoptable for path and everything below it.
Error examineTree(const std::string& path, const RepoPlace& repo);

// A file that the package's patterns ignore, or that lies below a directory
// they ignore, would be moved in and never linked back: "%s is ignored by
// package %s; refusing to add". cfg is null for a new package, whose script
// ignores nothing.
Error checkNotIgnored(const std::string& pkgName, const packageConfig* cfg, const std::string& rel,
                      const std::string& absPath);

// absPath relative to targetRoot, the place it keeps in the files
// directory; "path %s is outside target %s" where it lies outside.
Result<std::string> placeBelowTarget(const std::string& absPath, const std::string& targetRoot);

// Moves a file into the package's files directory at rel, its place below
// the target root, while it is still the entry examined.
Error adoptFile(const std::string& absPath, const EntryIdentity& examined, const std::string& rel,
                const Package& pkg);

// The directory at destDir in a package's files directory that receives an
// adopted directory's entries, with the adopted one's bits (the owner's own
// included, less the umask), so that a private directory stays private
// wherever it is applied.
Error makeReceivingDirectory(const std::string& destDir, const struct stat& adopted);

// The package as add's questions found it, looked at again once add holds
// the repository: another add may have made it meanwhile, an unlink removed
// it, or its script changed its target root from targetRoot (however either
// is spelled, for the home home: TargetRoot::isSame). Returns its script's
// settings when it exists.
Result<LoadedPackage> recheckPackage(const Package& pkg, bool existed,
                                     const std::string& targetRoot,
                                     const std::optional<std::string>& home);

// Makes a new package whole beside its place (at staging) and renames it
// there in one step, so that a kill leaves either no package or one with its
// script, and never one without, which every later command would fail on.
// What was made beside is removed on a failure.
Error makePackage(const Package& pkg, const std::string& targetRoot, const std::string& staging);

}  // namespace drelk
