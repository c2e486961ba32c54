// What the files of the link engine share among themselves.
#pragma once

#include <string>
#include <vector>

#include "ops.h"

namespace drelk {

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

// A search thread holds two descriptors at most: a directory being reached
// element by element, or one listed and the one its links are read in.
constexpr size_t kDescriptorsPerThread = 2;

// The backup name n of place: PLACE.drelk-backup, PLACE.drelk-backup.N.
std::string backupCandidate(const std::string& place, unsigned n);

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
Result<bool> swapIntoPlace(const std::string& tmp, const std::string& place, const Examined& examined);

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
// The temporary copy is noted in repo while it stands beside the place.
Result<Restored> replaceWithCopy(const std::string& src, const std::string& place,
                                 const Examined& examined, const std::string& repo);
// Puts a link holding text where place is, in one step, as replaceWithCopy
// puts a copy (swapIntoPlace), the new link noted in repo while it stands
// beside the place; false, with the place as it was, where place no longer
// holds what was examined. Fails with "symlink TEXT PLACE: reason".
Result<bool> replaceWithLink(const std::string& text, const std::string& place,
                             const Examined& examined, const std::string& repo);
// Whether the regular file at place (as at describes it) is a copy of the
// repository file source, following links: the same permission bits and
// bytes.
Result<bool> isCopyOf(const struct stat& at, const std::string& place, const std::string& source);
// Whether every byte of the regular file at path is the byte at the same
// offset of source: a copy of it, whole or begun. Fails when either cannot
// be read.
Result<bool> isPrefixOf(const std::string& path, const std::string& source);

}  // namespace drelk
