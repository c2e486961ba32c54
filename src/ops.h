// The link engine: the directory walk, linking, copying, stale links and
// their resolution, restoring files, and moving a directory's entries.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util.h"

namespace drelk {

struct packageConfig;

// What the walk hands a visitor for one entry.
struct WalkEntry {
  const std::string& path;  // the root as given, or join(parent, name)
  int dirFd;                // open directory that name is relative to (AT_FDCWD for the root)
  const char* name;         // the entry relative to dirFd
  EntryType type;           // meaningless when error is set
  const Error* error;       // set when the root cannot be examined or a directory cannot be listed
};

enum class WalkStep { proceed, skip };
using Visitor = std::function<Result<WalkStep>(const WalkEntry&)>;

// Root first, then each directory's entries in ascending byte order of name,
// pre-order; links are never followed or entered. Returns the first error a
// visitor answers with. Only the root stays open during the walk (and, for
// entries whose paths below it are too long to name whole, their directory,
// which they are then handed relative to), so depth costs no descriptors.
Error walk(const std::string& root, const Visitor& visit);

// Whether a mode names a dry run.
enum class DryRun { no, yes };

// What applyPackage added to its target root.
struct LinkReport {
  // A new link whose source is itself a symbolic link in the repository. It
  // is the only kind of new link that can be stale from the start, since
  // every other source was just seen to exist.
  bool linkedToSymlink = false;
};

// Links every file of filesDir into targetRoot, creating directories: each
// with the permission bits of its directory in filesDir (the target root
// with those of filesDir), the owner's own always included, less the umask;
// missing parents of the target root with 0755. Nothing in the way is ever
// replaced: the first conflict ("conflict at %s (...)") or failure ends it,
// and the directories and links made before it stay. Prints nothing.
Error applyPackage(const std::string& filesDir, const std::string& targetRoot,
                   const packageConfig& cfg, LinkReport* report = nullptr);
// path is a directory, or is created with its parents (0755); a failure
// leaves the parents made before it.
Error ensureDir(const std::string& path);
// A symlink at dst holding src, or one already there with exactly that
// content; anything else at dst is a conflict and stays. The missing parents
// of dst are made first (mkdirAll) and stay when the link then fails.
Error linkFile(const std::string& src, const std::string& dst);
// Creates dir and its missing parents with 0755, following links among them;
// a failure leaves the parents made before it.
Error mkdirAll(const std::string& dir);
// Copies src's bytes (following links) to dst with src's permission bits;
// the copy reaches stable storage before success is reported. Only a regular
// file is copied ("%s is not a regular file"). dst is created or truncated
// in place, so a failure part-way leaves it partial; parents made stay.
Error copyFile(const std::string& src, const std::string& dst);

// The content of the link at path.
Result<std::string> readLink(const std::string& path);
// The destination of a link at linkPath holding content: joined to the
// link's directory when relative, then cleaned.
std::string linkDestination(const std::string& linkPath, const std::string& content);

// The owned-link test: a link belongs to the package whose absolute files
// directory its destination lies within.
bool ownsLink(const std::string& filesAbs, const std::string& destination);
// The staleness test of the search and of prune: the link at path still
// holds destination (as linkDestination gives it), destination does not
// exist (its stat fails with "no such file or directory"), and the link
// does not lie in a files directory of the repository repoAbs, where it is
// a repository file whatever it points at.
bool isStaleLink(const std::string& path, const std::string& destination,
                 const std::string& repoAbs);

// The owned links below targetRoot whose destination no longer exists.
Result<std::vector<std::string>> findStaleLinks(const std::string& filesDir,
                                                const std::string& targetRoot);
// The visitor findStaleLinks walks targetRoot with: it appends each owned
// stale link to stale. An entry below targetRoot that vanishes before it is
// examined, or that cannot be opened, read or examined for lack of
// permission (EACCES, EPERM), is passed over with everything below it;
// targetRoot itself must be there and readable.
Visitor staleLinkVisitor(const std::string& filesAbs, const std::string& targetRoot,
                         std::vector<std::string>& stale);

// The symbolic links below one target root whose destinations lie within one
// directory, as one walk finds them.
struct TargetLinks {
  struct Link {
    std::string path;         // as the walk hands it
    std::string destination;  // linkDestination of its content
  };
  std::string within;       // the directory the destinations lie within
  std::vector<Link> links;  // in walk order
  Error error;              // what ended the walk early, after links
};

// Searches targetRoot once, with several threads, for the links whose
// destination lies within keepWithin; the result is that of one walk of
// targetRoot by the stale-link visitor: the same links in walk order and,
// when it fails, the error that walk meets first, with the links before it.
// Only what the listings report as a directory, a link or of unknown kind
// is examined; entries below the root that vanish or may not be read are
// passed over, as in findStaleLinks. Holds two descriptors per thread at
// most and the root's, with no more threads than the soft limit of open
// descriptors leaves room for.
TargetLinks scanTargetLinks(const std::string& targetRoot, const std::string& keepWithin);

// How StaleLinkFinder searches.
enum class StaleSearch {
  walkPerRoot,     // one walk per distinct target root, shared by its packages
  walkPerPackage,  // findStaleLinks for every package
};

class StaleTestThreads;

// Answers the stale-link searches of one command, package after package,
// with the same results as findStaleLinks for each. From the first package
// with many links, it keeps threads for their staleness tests until it is
// destroyed.
class StaleLinkFinder {
 public:
  explicit StaleLinkFinder(StaleSearch mode);
  ~StaleLinkFinder();
  Result<std::vector<std::string>> find(const std::string& filesDir,
                                        const std::string& targetRoot);
  // Linking into targetRoot has added links that a recorded walk may need.
  void noteLinked(const std::string& targetRoot, const LinkReport& report);

 private:
  StaleSearch mode_;
  std::map<std::string, TargetLinks> scans_;
  std::unique_ptr<StaleTestThreads> testThreads_;  // started for the first package of many links
};

// Removes each link that is still stale (isStaleLink, for the repository of
// repoPath) and reports "removed %s"; any other place stays and is reported
// as "skipped %s: no longer a stale link". Stops at the first failure: a
// place that is gone fails its removal, and the links before it stay removed.
Error removeLinks(const std::vector<std::string>& paths);
// Prints "stale: %s" and asks about each stale link in turn: prune (as
// removeLinks does), ignore, or unlink (unlinkStale), where the link's
// repository file exists. Ends at the first failure, the end of input
// before an answer included; what earlier answers did stays done.
Error handleStaleLinks(const std::vector<std::string>& stales);
// Whether the link at targetPath has a repository file that exists.
Result<bool> staleHasRepoFile(const std::string& targetPath, const std::string& repo);
// Replaces the link at targetPath by a copy of its repository file (as
// restoreOne does, while it is still the link examined here), then deletes
// the repository file and prints "unlinked %s (removed %s)". A failed copy
// or a changed place leaves the place and the repository file;
// a failed deletion leaves the copy in place and the repository file too.
Error unlinkStale(const std::string& targetPath, const std::string& repo);
// The repository file behind a link, or "" when it has none.
Result<std::string> repoPathForTarget(const std::string& targetPath, const std::string& repo);

// Replace owned links, and links that lead to the repository file itself
// however they spell its path, by copies of the repository files; a place
// that is the repository entry itself (through a linked directory) is
// refused. Each copy is made beside the link and replaces it only while the
// place is still the link examined (the same entry, with the same content):
// anything else found there then, such as a file the user saved meanwhile,
// stays and fails with "%s has changed since it was examined; refusing to
// replace it". "restored %s" is printed once the copy stands there
// ("dry-run: restore %s", and nothing changed, in a dry run). On a failure
// the places restored before stay restored, the failing place keeps its
// link or what replaced it (or holds the copy when only the directory sync
// after the replacement failed), no temporary copy is left, and the
// repository is not changed. SIGINT, SIGTERM or SIGHUP during a copy remove
// the temporary copy before they end the process.
Error restorePackage(const std::string& filesDir, const std::string& targetRoot, DryRun dryRun);
Error restorePath(const std::string& filesDir, const std::string& targetRoot,
                  const std::string& relPath, DryRun dryRun);
Error restoreOne(const std::string& sourcePath, const std::string& targetPath,
                 const std::string& filesAbs, DryRun dryRun);

// "destination already exists: %s" when anything, a dangling link included,
// is at destPath.
Error refuseTakenPlace(const std::string& destPath);

// Which entry a path named when it was examined (lstat).
struct EntryIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;  // the S_IFMT bits
  bool operator==(const EntryIdentity& o) const {
    return dev == o.dev && ino == o.ino && type == o.type;
  }
};
EntryIdentity identityOf(const struct stat& st);

// One entry of a directory, by name, as examined.
struct ExaminedEntry {
  std::string name;
  EntryIdentity identity;
};

// "%s has changed since it was examined; refusing to move it" unless path
// is still the entry examined; an entry that is gone fails its lstat.
Error refuseChanged(const std::string& path, const EntryIdentity& examined);
// Renames oldPath to newPath, failing with "destination already exists: %s"
// rather than replace whatever is at newPath. Nothing changes on failure.
Error renameNoReplace(const std::string& oldPath, const std::string& newPath);
// renameNoReplace for systems and file systems without a rename that
// refuses to replace: a hard link and an unlink, or for a directory, which
// takes no hard link, a check just before the rename.
Error renameNoReplacePortable(const std::string& oldPath, const std::string& newPath);
// renameNoReplace once srcPath is still the entry examined (refuseChanged).
Error moveExamined(const std::string& srcPath, const EntryIdentity& examined,
                   const std::string& destPath);
// Moves the entries of srcDir into destDir, in byte order of names, when
// srcDir holds exactly the entries examined, each still as examined;
// otherwise fails before moving any. Each move is a moveExamined: a failure
// there leaves the entries before it moved.
Error moveDirContents(const std::string& srcDir, const std::string& destDir,
                      const std::vector<ExaminedEntry>& examined);

}  // namespace drelk
