// The link engine: the directory walk; what stands at the places of a
// package's files and the acts that link them; the search for stale links;
// restoring files in place of links; moving entries without replacing
// anything. Nothing here prints: each operation returns what it found or
// did, and the command handlers report it.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ops_note.h"
#include "util.h"

namespace drelk {

struct packageConfig;
struct TargetLinks;
class KnownLinks;
class WorkerPool;

// ---- The walk (ops_walk.cpp) ----

// What the walk hands a visitor for one entry. Every field lives only for
// the visitor's call.
struct WalkEntry {
  const std::string& path;  // the root as given, or join(parent, name)
  int dirFd;                // open directory that name is relative to (kCurrentDir for the root)
  const char* name;         // the entry relative to dirFd
  EntryType type;           // the listing's kind; meaningless when error is set
  const Error* error;       // set when the root cannot be examined or a directory cannot be listed
  std::string_view rel{};   // the path below the root ("" for the root itself)
};

enum class WalkStep { proceed, skip };
using Visitor = std::function<Result<WalkStep>(const WalkEntry&)>;

// Root first, then each directory's entries in ascending byte order of name,
// pre-order; links are never followed or entered. A failure to examine the
// root or to open or list a directory is handed to the visitor (error set),
// whose error answer ends the walk; a skip answer to it goes on. Returns
// the first error a visitor answers with. The root stays open during the
// walk, and one directory every so many levels below it, from which what
// lies below is reached by short paths, so that the walk's cost grows with
// the depth only linearly (entries whose paths from there are too long to
// name whole are handed over relative to their own directory); depth costs
// no other descriptors.
Error walk(const std::string& root, const Visitor& visit);

// Walk order between two paths below one root: element by element in byte
// order, so that a directory's sub-tree comes before its next sibling
// ("a/b" before "a-b", though "-" sorts before "/").
bool walkOrderLess(std::string_view a, std::string_view b);

// ---- The plan of apply (ops_plan.cpp) ----

// What stands at the place of one entry of a files tree.
enum class PlaceState {
  linked,    // a file's place holds the link apply makes; a directory's holds a directory
  missing,   // nothing is there (nor, maybe, its directory): apply makes it
  copy,      // a regular file with the repository file's bytes and permission bits
  modified,  // a regular file with other bytes or bits
  blocked,   // anything else but a symbolic link at a file's place; anything but a
             // directory at a directory's place; or a directory on the way that is none
  foreign,   // a symbolic link that leads elsewhere
  moved,     // a dangling link whose text ends in /<package>/files/<rel>: the repository moved
};

// What apply --backup may do with what stands in the way at a place.
enum class InTheWay {
  backUp,   // move it aside, then link
  replace,  // replace it, since that loses nothing: a copy, a link left by a moved
            // repository, a stale link into the repository, a link to the very
            // entry it should hold spelled otherwise
  keep,     // leave it, a conflict still: the repository or the home is reached
            // through it, or it is a link to another file of the repository, which
            // that file's package would only take back
};

// One entry of a package's files tree with its place below the target root,
// as examined.
struct Place {
  std::string rel;      // below the files directory; "." for the target root itself
  std::string source;   // the entry's absolute path: what its link holds
  std::string target;   // join(targetRoot, rel)
  bool isDir = false;
  bool sourceIsLink = false;  // the repository entry is itself a symbolic link
  mode_t dirBits = 0755;      // for a directory: the bits its place is made with
  PlaceState state = PlaceState::missing;
  std::string linkText;                  // for a link at the place: what it holds
  InTheWay inTheWay = InTheWay::backUp;  // for a place neither linked nor missing
  struct stat seen {};    // what stood there when examined (copy, modified, foreign, moved)
  Error failure;          // the place could not be examined (state then means nothing)
  // Below a blocked directory place: blocked too, and not examined.
  bool belowBlocked = false;
  // A directory's place below the target root holding a link to a directory
  // outside the repository (a ~/.config synced elsewhere): linked, the way
  // to the places below it, which are reached through it; linkText holds
  // the link's text.
  bool way = false;
  size_t outer = 0;  // the directory place it lies in (Survey::places)
};

// What the steps planned for earlier packages leave at their places, for a
// dry run, which carries nothing out, to plan each package after them as if
// they had been. A place is one however its path spells it: relative or
// absolute, through a link among its parents, or, below a directory that
// exists, in another case or normalization of that directory's path. Not
// for use by two threads at once.
class Overlay {
 public:
  enum class Kind { directory, link, gone, noDirectory };
  struct Planned {
    Kind kind;
    std::string text;  // for a link
  };
  void madeDirectory(const std::string& place);
  void madeLink(const std::string& place, const std::string& text);
  void movedAside(const std::string& place, const std::string& to);
  bool empty() const;
  // What stands at path after the planned steps: a directory or link they
  // made; gone when they moved it aside or made the directory above it
  // anew; no directory when they made a link above it; none when they left
  // it as the file system has it.
  std::optional<Planned> at(const std::string& path) const;

 private:
  void plan(const std::string& place, Planned planned);
  // The name of the place path names: absolute, each link among its parents
  // followed, except where a step is planned, which stands as planned.
  std::string placeKey(const std::string& path) const;
  std::string directoryKey(const std::string& dir) const;
  // The key of the directory st, found at key: the spelling it was first
  // met by, where a file system folding case or normalization gives it
  // several.
  std::string firstSpelling(const std::string& key, const struct stat& st) const;
  std::map<std::string, Planned> planned_;  // by placeKey
  // What directoryKey found, and the directories where it followed a link:
  // a step planned at one of those changes what lies below it.
  mutable std::unordered_map<std::string, std::string> directoryKeys_;
  mutable std::unordered_set<std::string> followed_;
  // The first spelling of each existing directory met, by identity.
  mutable std::map<std::pair<dev_t, ino_t>, std::string> spellings_;
};

// What a survey may know besides the file system: the links into the
// repository that a search found below the target root (a place holding its
// link there needs no look); and what the steps planned for earlier
// packages leave, which it asks before it looks at a place, so that a dry
// run surveys each package as the real run would meet it.
struct SurveyContext {
  const KnownLinks* known = nullptr;
  const Overlay* overlay = nullptr;
};

// A package's places, as surveyed.
struct Survey {
  std::vector<std::string> parentsToMake;  // missing directories above the target root, outermost first
  std::vector<Place> places;               // the target root, then the entries in walk order
};

// Every entry of filesDir that apply links, in walk order with the target
// root first, each with what stands at its place now. Ignored entries (and
// everything below an ignored directory) are left out; the places below a
// missing directory are missing, and those below a blocked one blocked,
// without a look. A missing target root below a link that leads nowhere is
// blocked, its failure the conflict at that link. A failure to examine one
// place is kept in that Place; the survey itself fails only when the files
// tree cannot be walked, or the target root lies inside the files directory
// ("target root %s lies inside %s"). Changes nothing.
Result<Survey> surveyPackage(const std::string& filesDir, const std::string& targetRoot,
                             const packageConfig& cfg, const SurveyContext& context = {});

// Why a missing path cannot be made: the conflict at the link that leads
// nowhere where the nearest directory above it that is not missing should
// be ("conflict at %s (points to %s)"); success where nothing is in the way.
Error danglingOnTheWay(const std::string& missing);

// The error apply stops with at a place that is not linked and not
// missing: "conflict at %s (exists and is not a symlink)", "conflict at %s
// (points to %s)", "%s is a link to %s, not a directory" (a link that is no
// way, at a directory's place below the target root) or "%s exists and is
// not a directory"; or the place's examination failure.
Error conflictAt(const Place& place);

// What apply does at a place where something other than its link stands.
enum class Conflicts {
  stop,    // ends apply there
  backUp,  // moves it aside and makes the link, or replaces it if that loses nothing
};

// What apply does at one place.
struct Step {
  enum class Act { makeDirectory, makeLink, backUpAndMakeDirectory, backUpAndLink, relink, conflict };
  Act act;
  size_t place;            // into Survey::places
  std::string backupName;  // as planned, for the backups
};

// The steps of a survey, in order: a directory or link for each missing
// place, a relink for what loses nothing when replaced (a copy, a link a
// moved repository left, a stale link into the repository), a backup and
// then the link or directory for anything else in the way; or, when
// conflicts stop apply, a conflict there (the places below a blocked
// directory are then not planned). The backup names are the first free
// among PLACE.drelk-backup, PLACE.drelk-backup.1, ..., where overlay (if
// any) has taken none. Linked places have no step.
std::vector<Step> planSteps(const Survey& survey, Conflicts conflicts, const Overlay* overlay = nullptr);
// Records in overlay what the steps leave at their places.
void noteSteps(Overlay& overlay, const Survey& survey, const std::vector<Step>& steps);

// ---- Linking (ops_link.cpp) ----

// What apply moved.
struct LinkReport {
  // The places whose entries were moved aside or replaced, in step order.
  std::vector<std::string> moved;
};

// What one carried-out step did, for the report: a backup, as soon as the
// entry in the way went to backupName (its link or directory comes next,
// told as made); a relink, once the link stands; a directory or link made,
// once it stands (the target root's with the parents made above it). A
// relink whose place had changed since it was examined is backed up
// instead, and reported as a backup.
struct StepDone {
  Step::Act act;
  const Place& place;
  std::string backupName;
};

// Carries out steps in order: makes the directories (their parents above the
// target root with 0755) and links, moves entries aside and relinks places;
// report hears of each step done, right after it. The first conflict step,
// or failure, ends it; what was done before stays, as reported.
Error carryOut(const Survey& survey, const std::vector<Step>& steps, LinkReport& report,
               const std::function<Error(const StepDone&)>& done);

// Links every file of filesDir into targetRoot, creating directories: each
// with the permission bits of its directory in filesDir (the target root
// with those of filesDir), the owner's own always included, less the umask;
// missing parents of the target root with 0755. The places are surveyed
// first, then made in walk order; nothing in the way is ever replaced: the
// first place that is neither linked nor missing ends it with conflictAt,
// and the directories and links made before it stay. Prints nothing.
Error applyPackage(const std::string& filesDir, const std::string& targetRoot,
                   const packageConfig& cfg, LinkReport* report = nullptr);

// Whether ensureDir accepts a link to a directory at path itself.
enum class AtPath { refuseLink, followLink };

// path is a directory, or is created with bits (less the umask); missing
// parents are created with 0755, links among them followed. Fails with "%s
// exists and is not a directory" when something else is at path (a link to
// a directory too, unless followLink, which fails with mkdir's own reason
// instead, as it does for what is in the way on the way to path), or with
// the failure of mkdir; the parents made before a failure stay.
Error ensureDir(const std::string& path, mode_t bits, AtPath at = AtPath::refuseLink);

// A symbolic link at dst holding src, in a directory that exists, or one
// already there with exactly that content. Anything else at dst stays and
// fails with the conflict ("conflict at %s (...)"); other failures are those
// of symlink and readlink.
Error linkFile(const std::string& src, const std::string& dst);

// ---- Stale links (ops_stale.cpp) ----

// The owned-link test: a link belongs to the package whose absolute files
// directory its destination lies within (liesWithinEntry: spelled
// otherwise, as a file system folding case or normalization allows, it
// leads there too).
bool ownsLink(const std::string& filesAbs, const std::string& destination);

// The files directories <repo>/<package>/files of a repository, for the
// staleness test: a link that lies in one is a repository file, whatever
// path leads to it. They are known by their paths and by the directories
// those lead to (device and inode), so that another path to one (the
// repository reached through a link, a bind mount, a link into a files
// tree on the way to a target root) is known too; the directories are
// looked up once, when first needed. Safe to use from several threads.
class RepoFiles {
 public:
  explicit RepoFiles(std::string repoAbs);
  ~RepoFiles();
  const std::string& repo() const { return repo_; }
  // Whether the entry at path lies in a files directory: by its text, or by
  // one of the directories above it, as the system finds them, being one.
  bool holds(const std::string& path) const;

 private:
  const std::vector<struct stat>& filesDirs() const;
  std::string repo_;
  struct Looked;
  std::unique_ptr<Looked> looked_;
};

// The staleness test of the search and of prune: the link at path still
// holds destination (as linkDestination gives it), destination does not
// exist (its stat fails with "no such file or directory", and so does its
// lstat: a repository entry that is itself a dangling link is there), and the link
// does not lie in a files directory of the repository (repoFiles.holds),
// where it is a repository file whatever it points at.
bool isStaleLink(const std::string& path, const std::string& destination,
                 const RepoFiles& repoFiles);

// The symbolic links below one target root whose destinations lie within one
// directory, as one walk finds them.
struct TargetLinks {
  struct Link {
    std::string path;         // as the walk hands it
    std::string destination;  // linkDestination of its content
    bool verbatim = false;    // the content is the destination, letter for letter
  };
  std::string within;       // the directory the destinations lie within
  std::vector<Link> links;  // in walk order
  Error error;              // what ended the search early, after links
};

// What the search of a target root makes of one link it meets: kept (its
// content in out), passed over, or a failure. Below the root, an entry that
// vanished or whose directory is no longer one (a file stands there now),
// and one the system refuses to show for lack of permission, are passed
// over, since a link there cannot be ours to examine or remove; the root
// itself must be there and readable, and searchable: an entry refused in
// the root itself fails. The scan and the walk both judge every entry by
// this.
enum class LinkSeen { kept, passedOver };
Result<LinkSeen> examineLink(int dirFd, const char* name, const std::string& path,
                             const std::string& root, std::string& out);
// What the search makes of a directory that cannot be opened or listed.
Result<WalkStep> judgeListingFailure(const Error& failure, const std::string& path,
                                     const std::string& root);

// Searches targetRoot with the walk, keeping the links whose destination
// lies within keepWithin (liesWithinEntry). On a failure, links holds the links before it in
// walk order and error says what ended the search.
TargetLinks walkTargetLinks(const std::string& targetRoot, const std::string& keepWithin);

// The same search with the threads of pool (ops_scan.cpp), at a cost that
// grows with the depth as the walk's does: the same links in walk order
// and, when it fails, the error the walk meets first, with the links
// before it. Only what the listings report as a directory, a link or
// of unknown kind is examined. Where the threads run out of memory, the
// walk does the search instead.
TargetLinks scanTargetLinks(const std::string& targetRoot, const std::string& keepWithin,
                            WorkerPool& pool);

// The stale-link searches of one command, package after package. A target
// root is searched once, for every package that targets it, and what the
// search found is kept for the command; the threads of the searches are
// kept for the staleness tests of packages with many links, until the
// search is destroyed.
class StaleSearch {
 public:
  StaleSearch();
  ~StaleSearch();
  // Linking into targetRoot has moved entries a kept search may have found:
  // the kept search of targetRoot forgets the links it found at or below the
  // places moved, which are there no longer. The links now in the backups
  // are not looked for; they lie within places apply replaced. What
  // findOwnedLinks and knownLinks gave for targetRoot before is no longer
  // valid.
  void noteLinked(const std::string& targetRoot, const LinkReport& report);
  // The threads the search keeps, for other work of the command between its
  // searches (never during one).
  WorkerPool& pool();

 private:
  struct Record;
  friend Result<std::vector<std::string>> findStaleLinks(StaleSearch&, const std::string&,
                                                         const std::string&, const Survey*);
  friend Result<std::vector<const TargetLinks::Link*>> findOwnedLinks(StaleSearch&,
                                                                      const std::string&,
                                                                      const std::string&);
  friend const KnownLinks* knownLinks(const StaleSearch&, const std::string&);
  Result<Record*> recordOf(const std::string& filesAbs, const std::string& targetRoot);
  std::map<std::string, std::unique_ptr<Record>> records_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<RepoFiles> repoFiles_;  // of the repository of the last search
};

// The owned links below targetRoot whose destination no longer exists, in
// walk order; fails with the first failure of the search (examineLink).
// surveyed, where given, is the package's survey, made by looking at its
// places (with no KnownLinks) since any script last ran: a place it found
// linked to a source that is no link holds no stale link, and is not looked
// at again.
Result<std::vector<std::string>> findStaleLinks(StaleSearch& search, const std::string& filesDir,
                                                const std::string& targetRoot,
                                                const Survey* surveyed = nullptr);
// Every owned link below targetRoot, stale or not, in walk order, as the
// search found it (valid as long as knownLinks is); fails as findStaleLinks
// does.
Result<std::vector<const TargetLinks::Link*>> findOwnedLinks(StaleSearch& search,
                                                             const std::string& filesDir,
                                                             const std::string& targetRoot);
// The links into the repository that a search found below one target root,
// by their places.
class KnownLinks {
 public:
  explicit KnownLinks(const TargetLinks& found);
  // Whether the search found at place a link holding exactly text.
  bool holds(const std::string& place, const std::string& text) const;

 private:
  std::unordered_map<std::string_view, const TargetLinks::Link*> byPlace_;  // into found's links
};

// The links into the repository below targetRoot as the search found them,
// once it has searched there without failing; none otherwise. They last as
// long as the search, until noteLinked drops what it found there.
const KnownLinks* knownLinks(const StaleSearch& search, const std::string& targetRoot);

// Whether link, one of a package's owned links (findOwnedLinks), is an
// orphan: not at a place the package makes (planned, or the entry of one
// the walk meets again below the directory a way leads to), no repository file
// itself (a link kept in a files directory below repo), and with its
// destination there (lstat: a link to nothing there is stale instead).
// Removing it loses nothing: the repository keeps what it leads to.
bool isOrphanLink(const TargetLinks::Link& link,
                  const std::unordered_set<std::string_view>& planned, const std::string& repo);

// Removes the link at path while it still leads to destination (as
// linkDestination gives it): whatever stands there otherwise stays, and the
// answer is false. Fails with the failure of remove.
Result<bool> removeLinkLeadingTo(const std::string& path, const std::string& destination);

// Removes the link at path while it is still stale (isStaleLink, for the
// repository of repoFiles); whatever stands there otherwise stays, and the
// answer is false. A place that is gone fails with "remove PATH: ...".
Result<bool> pruneLink(const std::string& path, const RepoFiles& repoFiles);

// ---- Restoring files (ops_restore.cpp, ops_copy.cpp) ----

// What restoring one entry of the files tree does at its place.
struct RestoreStep {
  std::string source;  // the repository entry
  std::string target;  // its place
  bool isDir = false;
  // The place holds an owned link, or one that leads to the repository
  // entry itself however it spells its path: it is replaced by a copy.
  bool restore = false;
  struct stat link {};   // the link as examined
  std::string linkText;  // and what it held
  // Something of the entry stays in the home without a restore: a directory
  // at a directory's place, or a copy (the same bytes and bits) at a file's.
  bool kept = false;
  std::string repo;  // the repository, where the copy is noted while it is made
};

// The entries of the part of a package that unlink takes out, in walk
// order: the whole files tree for an empty relPath, else the entry relPath
// names (with everything below it when it is a directory), each with what
// restoring does at its place. Fails with "invalid relative path %q" for a
// relPath that leaves the files directory, starts with "/" or crosses a
// link in it; with the lstat failure of a relPath that names nothing; with
// "cannot restore %s: it is the repository file %s" for a place that is the
// repository entry itself (through a linked directory); or with the failure
// to examine a place. Changes nothing.
Result<std::vector<RestoreStep>> planRestore(const std::string& filesDir,
                                             const std::string& targetRoot,
                                             const std::string& relPath);

// Whether path (a package, or an entry of one) can be deleted with all
// below it: the directory holding it, and every directory below it, let
// this process create and delete entries in them. A path that is a link is
// not entered. Fails with the first that does not, in walk order ("access
// DIR: reason"), or the failure to walk it. Changes nothing.
Error mayDelete(const std::string& path);

// Replaces the link of step by a copy of its source (following links: its
// bytes, permission bits and extended attributes, copyExtendedAttributes),
// made beside the link and swapped into place only while the place is still the
// link examined (the same entry, with the same content): anything else found
// there then, such as a file the user saved meanwhile, stays and fails with
// "%s has changed since it was examined; refusing to replace it". The copy
// is of one state of the source: one read while the source was written to
// is made again, and a source that keeps changing fails with "%s changed
// while it was restored to %s; it stays in the repository". Once it
// succeeds the copy stands at the place, its bytes on stable storage. On a
// failure the place keeps its link or what replaced it, no temporary copy
// is left, and the repository is not changed; except that a copy written
// to in the moment it stood at the place before the link was put back
// stays beside it, and the failure says where. SIGINT, SIGTERM or SIGHUP
// during the copy remove the temporary copy before they end the process; a
// kill leaves it noted in the state directory (ops_note.h) for the next
// run to remove.
struct Restored {
  struct stat source;  // the repository file before the copy read it
  struct stat copy;    // the copy, as it was put at the place
};
// The copy's new name is not synced here: syncPlaces syncs the directories
// of the places restored, once each, before deleteRestored. With
// unlinkNote, the dialogue's unlink: the note of the copy says that the
// repository file goes next, and is handed to *unlinkNote.
Result<Restored> restoreOne(const RestoreStep& step, Note* unlinkNote = nullptr);

// Syncs the directory of each place once, so that the copies restored
// there are on stable storage under their names before the repository
// files go.
Error syncPlaces(const std::vector<std::string>& places);

// Deletes the repository entry of step, whose copy restoreOne put at its
// place, while the place holds that very copy (what was written to it
// since stays there) and the entry is as the copy read it. A place that
// holds any other entry keeps the repository entry, and this fails with
// "%s is no longer the copy restored there; %s stays in the repository".
// An entry written to since (through the link, in the moment before the
// swap) stays too, and this fails with "%s changed while it was restored
// to %s; it stays in the repository": the place gets its link back where
// the copy is as it was made, so that the entry keeps the write and the
// next unlink restores it whole. Fails too with the failure to examine or
// delete the entry, or to put the link back.
Error deleteRestored(const RestoreStep& step, const Restored& restored);

// The repository file behind the link at targetPath ("" when it has none:
// no link, a destination outside every files directory, or the files
// directory itself). Fails when the place cannot be examined.
Result<std::string> repoPathForTarget(const std::string& targetPath, const std::string& repo);
// Whether the link at targetPath has a repository file that exists.
Result<bool> staleHasRepoFile(const std::string& targetPath, const std::string& repo);
// Replaces the link at targetPath by a copy of its repository file (as
// restoreOne does, while it is still the link examined here), then deletes
// the repository file (as deleteRestored does), the answer noted
// meanwhile, so that the next run finishes what a kill cut short
// (finishLeftWork). Returns the repository file, or "" when the place holds
// no link with one (nothing is done then). A failed copy or a changed place
// leaves the place and the repository file; a failed deletion leaves the
// repository file, and the place as deleteRestored leaves it.
Result<std::string> unlinkStale(const std::string& targetPath, const std::string& repo);

// ---- Adopting the home's version of a place (ops_takeback.cpp) ----


// The first free name among PLACE.drelk-backup, PLACE.drelk-backup.1, ...
Result<std::string> freeBackupName(const std::string& place);
// The work of adopting a place that a survey calls modified or copy, with
// the free backup name for a modified one. Changes nothing.
Result<AdoptWork> planAdopt(const Place& place);
// The one note of an adopt of several places, written before anything
// changes (Note::write), so that a run killed at any point leaves either
// no note and nothing done, or all of the work noted; and the work a note
// of a killed run describes is its AdoptNote's places.
Result<Note> noteAdopt(const std::string& repo, const std::vector<AdoptWork>& works);

// Adopts the place of work, or finishes what a killed run left of it: the
// repository's version is copied to the backup name (synced and compared
// before its rename), never over anything; the place's file, its bytes and
// bits, replaces the repository file (a rename, or across file systems a
// copy synced, compared and renamed there); then the place becomes the
// link. A copy is only
// replaced by the link. Each step is skipped where it is done already, so
// that a run killed at any point is finished by this. Fails with "%s has
// changed since it was examined; refusing to adopt it" where the place or
// the repository file is no longer what was examined, written to or
// replaced (or what an earlier step left), and with "destination already
// exists: %s" where the backup name holds something else: what the steps before did stays, and nothing is lost, the
// repository's version being kept before the repository file is replaced.
Error carryOutAdopt(const AdoptWork& work, const std::string& repo);

// ---- Moving entries (ops_move.cpp) ----

// "destination already exists: %s" when anything, a dangling link included,
// is at destPath.
Error refuseTakenPlace(const std::string& destPath);

// One entry of a directory, by name, as examined.
struct ExaminedEntry {
  std::string name;
  EntryIdentity identity;
};

// "%s has changed since it was examined; refusing to %s it", with what was
// refused ("replace", "move").
Error changedSinceExamined(const std::string& place, std::string_view refused);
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
