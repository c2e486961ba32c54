// What add does to take a user's entry into a package, shared by add and
// by the finisher of an add a kill cut short: the examination of what is
// added and of where it goes, the guards on what may enter the repository,
// the making of a new package, the moves, and the add itself, noted.
// Prints nothing.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "ops_replace.h"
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

// ---- An add ----

// What add takes into the repository, as examined before its questions.
struct AddSubject {
  std::string path;  // absolute
  struct stat info {};
  // A directory's own entries, as examined: each moves only while it is
  // still the entry examined.
  std::vector<ExaminedEntry> entries;
  RepoPlace repo;
  bool isDir() const { return S_ISDIR(info.st_mode); }
};

// Examines what is at absPath (absolute) for an add into repo, before add
// asks anything: a regular file or a directory, neither a link ("%s is a
// symlink; refusing to add") nor of another kind, not inside the repository
// ("path %s is inside repository %s") nor, a directory, holding it ("path
// %s contains repository %s"), and for a directory everything below it
// adoptable (checkAdoptable). Changes nothing.
Result<AddSubject> examineForAdd(const std::string& absPath, const Repository& repo);

// The package add offers to merge what is examined at path into, with
// defaultTarget the root it would be added below: for a file, the one
// whose target root is the nearest directory above it, where the file then
// keeps its place below that root, unless several share that root; for a
// directory, one whose root is the directory itself. None for a repository
// not made yet. Changes nothing.
Result<PackageRoot> packageToOffer(Repository& repo, const std::string& defaultTarget, bool isDir);

// Where what add examined goes, as its questions settle it.
struct AddPlan {
  Package pkg;
  bool pkgExists = false;
  const PackageState* existing = nullptr;  // the existing package, when pkgExists
  std::string targetRoot;                  // absolute
  TargetRoot root;                         // the same, resolved
};

// Everything add checks about where what it examined goes, before it makes
// anything: a directory is never merged into an existing package ("cannot
// merge a directory into an existing package yet"), the path lies below
// the target root, a file is neither ignored by the package nor in the way
// of one of its files, and nothing needs a move to another file system.
// Returns where the path goes below the files directory. Changes nothing.
Result<std::string> checkDestination(const AddSubject& subject, const AddPlan& plan);

// Carries out the add that the questions planned, with rel its place below
// the files directory (checkDestination); the caller holds the
// repository's lock. First, changing nothing, it looks again at the package
// ("package %s changed while add was asking; nothing was moved" where it
// was made or removed meanwhile, or its script changed; the script is not
// run again) and at what it examined, which must still be the entries
// examined ("%s has changed since it was examined; refusing to move it"):
// what changed while add asked is looked at afresh. Then it notes the add
// (an AddNote; a note that fails to be written leaves nothing to finish)
// and, under the note, makes the package when it is new (makePackage),
// moves the file or the directory's entries into it, and links the package
// back (applyPackage). A failure under the note leaves what was done as it
// is: a new package made whole, the directories made for what moves, what
// moved (of a directory's entries, those before the failure) and the links
// made; the note goes with the failure, and the next add of the path asks
// afresh. A kill leaves the note for the next add of the path to finish
// (finishKilledAdd, ops_recover.h).
Error carryOutAdd(const Repository& repo, const AddSubject& subject, const AddPlan& plan,
                  const std::string& rel);

}  // namespace drelk
