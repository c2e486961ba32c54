// Copies and links made beside a place and swapped into it while the place
// still holds what was examined; whether a file is a copy of another.
#pragma once

#include <sys/stat.h>

#include <string>

#include "ops_note.h"
#include "util.h"

namespace drelk {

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

// What a copy put at a place.
struct Restored {
  struct stat source;  // the repository file before the copy read it
  struct stat copy;    // the copy, as it was put at the place
};

// "%s changed while it was restored to %s; it stays in the repository",
// with ", and what was written to its copy is at %s" where it was kept.
Error changedWhileRestored(const std::string& source, const std::string& place,
                           const std::string& keptAt = "");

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
// What linkOverCopy did: whether the place holds the link again, and where
// the copy, written to since it was made, is kept ("" where it went).
struct LinkedBack {
  bool linked = false;
  std::string keptAt;
};
// Puts the link holding text (to the repository file source) back at
// place while place holds the copy made there (the same entry, written to
// since or not), in one step: the copy comes out as the link goes in. A
// copy as it was made goes; one written to since is the user's, and is
// kept at the first free PLACE.drelk-backup name. Where place holds another
// entry, it stays, and linked is false; where the system has no swap, the
// copy leaves for its backup name first, and a place taken meanwhile keeps
// what took it (linked false, the copy kept). The swap is noted as work in
// repo, so that a kill leaves the next run (finishLeftWork) to end it the
// same way. Fails with "symlink TEXT PLACE: reason", or where the copy
// cannot be put at its backup name, saying where it is.
Result<LinkedBack> linkOverCopy(const std::string& text, const std::string& place,
                                const NotedEntry& copy, const std::string& source,
                                const std::string& repo);
// Whether the regular file at place (as at describes it) is a copy of the
// repository file source, following links: the same permission bits and
// bytes.
Result<bool> isCopyOf(const struct stat& at, const std::string& place, const std::string& source);

}  // namespace drelk
