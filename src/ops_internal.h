// What the files of the link engine share among themselves.
#pragma once

#include <limits.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ops.h"

namespace drelk {

class Note;

// The prefix a child's name is appended to, so that the result is
// join(dir, name) for a clean dir without cleaning again.
std::string childPrefix(const std::string& cleanDir);
// rel joined to name, rel being "" for the top directory.
void setChildRel(std::string& out, const std::string& rel, const std::string& name);
// Puts links in walk order (walkOrderLess).
void sortInWalkOrder(std::vector<TargetLinks::Link>& links);

// The repository whose package owns the files directory filesAbs, which is
// always <repository>/<package>/files.
std::string repoOfFiles(const std::string& filesAbs);

// Whether the directory at dir (or, where nothing is there yet, the
// nearest one above it that is) is one of dirs or lies below one, by
// identity, as the system finds the directories above it
// (climbDirectories); judge may answer first for a directory on the way.
using Judge = std::function<std::optional<bool>(const struct stat&)>;
bool liesBelowAny(const std::string& dir, const std::vector<struct stat>& dirs,
                  const Judge& judge = {});

// walk for a root already open at rootFd, as a directory: everything below
// it, visited as walk visits it; the root's own entry is handed over only
// with the failure to list it.
Error walkBelow(const std::string& root, Fd rootFd, const Visitor& visit);

// ---- The search of a target root, for the walk and the scan alike ----

// The status of a target root as the search and the survey take it: the
// link at its last element is not followed (it is the root), except where
// the root is the home directory and the link leads to a directory, as
// when /home/u is a link to /data/u: the home is that directory. Fails with
// "lstat ROOT: reason".
Result<struct stat> examineTargetRoot(const std::string& root);

// What the search finds at its target root: a directory, open to be
// searched; a link, examined as any other; or anything else, where there is
// nothing to search.
struct SearchRoot {
  Fd dir;             // a directory: its entries are searched
  bool link = false;  // a link, kept by examineLink (its content in the caller's string)
};
// The target root as the search enters it. Fails when the root cannot be
// examined, is a link examineLink fails on, or is a directory that cannot be
// opened, or listed but not searched: either is "open ROOT: reason".
Result<SearchRoot> enterSearchRoot(const std::string& root, std::string& content);

// Adds the link at path holding content to links when its destination lies
// within within; whether it did.
bool keepLinkWithin(std::vector<TargetLinks::Link>& links, const std::string& path,
                    const std::string& content, const std::string& within);

// A search thread holds two descriptors at most: a directory being reached
// element by element, or one listed and the one its links are read in;
// besides the anchors the search shares among its threads.
constexpr size_t kDescriptorsPerThread = 2;

// The walk and the scan reach a directory by its path below an open
// directory above it, its anchor, at first the root: the system resolves
// that path element by element. A directory listed this many elements or
// bytes below its anchor is kept open as the anchor of what lies below it,
// so that the paths handed to the system stay short and the cost of a
// search grows with the depth only linearly, for one descriptor every so
// many levels. Where the anchors would take more than their share of the
// descriptors (anchorBudget), the paths grow longer instead.
constexpr size_t kAnchorDepth = 64;
constexpr size_t kAnchorBytes = PATH_MAX / 2;
inline bool anchorsBelow(size_t elements, size_t bytes) {
  return elements >= kAnchorDepth || bytes >= kAnchorBytes;
}
// The descriptors one search may give its anchors: an eighth of those the
// process may open, the rest being for the pool's threads and the command.
// Taken as anchors open and given back as they close, by the threads of a
// scan alike.
class AnchorBudget {
 public:
  AnchorBudget();
  // A second descriptor of the directory open at dir, to anchor what lies
  // below it, while the budget lasts and the system gives one; none else.
  Fd take(const Fd& dir);
  // An anchor taken has closed.
  void giveBack() { left_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<long> left_;
};

// The backup name n of place: PLACE.drelk-backup, PLACE.drelk-backup.N.
std::string backupCandidate(const std::string& place, unsigned n);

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

// What a place held when it was examined: a link (with its text) or a
// regular file, as lstat saw it.
struct Examined {
  struct stat seen;
  std::string linkText;  // for a link
};

// Whether path still holds what was examined: the same entry and, for a
// link, the same text, for a file, the same size and times. An entry that is
// gone does not.
Result<bool> isStillExamined(const std::string& path, const Examined& examined);

// Puts tmp, a new entry beside place, at place while place still holds what
// was examined, and removes tmp once it names what stood there; true then.
// The names are swapped, so that the check of what stood at place comes
// after it left: anything else is swapped back, tmp removed, and the answer
// is false (place as it was); but a new file that was written to in the
// moment it stood at place stays at tmp, and this fails saying so. Where
// the system has no swap, place is checked right before a plain rename
// (ops_copy.cpp).
Result<bool> swapIntoPlace(const std::string& tmp, const std::string& place,
                           const Examined& examined);

// Renames oldPath to newPath unless something is at newPath (false then,
// nothing changed), never replacing it (ops_move.cpp).
Result<bool> renameUnlessTaken(const std::string& oldPath, const std::string& newPath);

// "%s changed while it was restored to %s; it stays in the repository".
Error changedWhileRestored(const std::string& source, const std::string& place);

// Puts a copy of src (following links) where place is, in one step: the
// copy is made beside it and swapped into place while place still holds
// what was examined (a link; or an earlier copy, to make it anew). A copy
// that fails part-way leaves the place as it was, so nothing looks restored
// that is not, and the repository file is never deleted behind a partial
// copy (ops_copy.cpp). The copy is of one state of src: one read while src
// was written to is made again, a few times at most, and then fails with
// changedWhileRestored, the place as it was. Fails with "%s has
// changed since it was examined; refusing to replace it" where place holds
// something else.
// The temporary copy is noted while it stands beside the place, as work in
// repo; with unlinkNote (the dialogue's unlink) the note says the
// repository file goes next and is handed to *unlinkNote once the copy
// stands, for the caller to keep until it is gone. The new name is not
// synced: the caller syncs the place's directory before it deletes the
// repository file (syncPlaces).
Result<Restored> replaceWithCopy(const std::string& src, const std::string& place,
                                 const Examined& examined, const std::string& repo,
                                 Note* unlinkNote = nullptr);
// Puts a link holding text where place is, in one step, as replaceWithCopy
// puts a copy (swapIntoPlace), the new link noted as work in repo while it stands
// beside the place; false, with the place as it was, where place no longer
// holds what was examined. Fails with "symlink TEXT PLACE: reason".
Result<bool> replaceWithLink(const std::string& text, const std::string& place,
                             const Examined& examined, const std::string& repo);
// Whether the regular file at place (as at describes it) is a copy of the
// repository file source, following links: the same permission bits and
// bytes.
Result<bool> isCopyOf(const struct stat& at, const std::string& place, const std::string& source);

}  // namespace drelk
