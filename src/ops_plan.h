// The plan of apply: what stands at the place of each entry of a package's
// files tree (the survey), the steps that calls for, the overlay through
// which a dry run plans each package after the ones before, and the
// conflicts a place can hold. Changes nothing.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "repo.h"
#include "util.h"

namespace drelk {

struct packageConfig;
class KnownLinks;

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
    std::string text;       // for a link
    std::string from = "";  // for a backup's name: the place whose entry went there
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
  // What the steps made or moved below dir, each with its path below it, in
  // walk order: entries the file system does not list there yet.
  std::vector<std::pair<std::string, Planned>> plannedBelow(const std::string& dir) const;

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
  std::string repo;  // the repository of the package, where relinks note their work
  std::vector<std::string> parentsToMake;  // missing directories above the target root, outermost first
  std::vector<Place> places;               // the target root, then the entries in walk order
};

// Every entry of pkg's files directory that apply links, in walk order with
// the target root (as its text gives it) first, each with what stands at its
// place now. Ignored entries (and
// everything below an ignored directory) are left out; the places below a
// missing directory are missing, and those below a blocked one blocked,
// without a look. A missing target root below a link that leads nowhere is
// blocked, its failure the conflict at that link; an empty one is blocked,
// its failure that of mkdir. With an overlay, the files tree is as the
// steps planned in it leave it (the entries they made there are entries
// too). A failure to examine one place is kept in that Place; the survey
// itself fails only when the files tree cannot be walked, or the target
// root lies inside the files directory ("target root %s lies inside %s").
// Changes nothing.
Result<Survey> surveyPackage(const PackageView& pkg, const SurveyContext& context = {});
// Fails with "target root %s lies inside %s" where root lies inside the
// files directory filesDir, by its text or by the directories the system
// finds above it, as surveyPackage refuses it; with the failure to find the
// current directory too. Changes nothing.
Error refuseTargetInsideFiles(const std::string& filesDir, const TargetRoot& root);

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

// The places of one package, by path: a backup name that is one of them
// is not free, since the package links it next (ops_plan.cpp).
class PackagePlaces {
 public:
  explicit PackagePlaces(const Survey& survey) : survey_(survey) {}
  bool has(const std::string& path);

 private:
  const Survey& survey_;
  std::unordered_set<std::string_view> names_;  // made at the first question
};

// The conflicts of a place: "conflict at %s (exists and is not a symlink)",
// "conflict at %s (points to %s)", "%s exists and is not a directory".
Error conflictNotALink(const std::string& place);
Error conflictPointsTo(const std::string& place, const std::string& text);
Error conflictNotADirectory(const std::string& place);

}  // namespace drelk
