// Restoring files in place of links: what unlink restores (its plan), the
// copy of each, the deletion behind it, and the dialogue's unlink.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "ops_copy.h"
#include "repo.h"
#include "util.h"

namespace drelk {

class Note;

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

// The entries of the part of pkg that unlink takes out, in walk order, each
// with its place below the target root as its text gives it: the whole
// files tree for an empty relPath, else the entry relPath
// names (with everything below it when it is a directory), each with what
// restoring does at its place. Fails with "invalid relative path %q" for a
// relPath that leaves the files directory, starts with "/" or crosses a
// link in it; with the lstat failure of a relPath that names nothing; with
// "cannot restore %s: it is the repository file %s" for a place that is the
// repository entry itself (through a linked directory); or with the failure
// to examine a place. Changes nothing.
Result<std::vector<RestoreStep>> planRestore(const PackageView& pkg, const std::string& relPath);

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
// to %s; it stays in the repository": the place gets its link back
// (linkOverCopy), so that the entry keeps the write and the next unlink
// restores it whole, and a copy written to as well is kept beside the
// place, the message ending ", and what was written to its copy is at %s".
// An entry that is a link leading nowhere now (to a file of the package
// deleted before it) is deleted as it is: its copy holds what it read.
// Fails too with the failure to examine or delete the entry, or to put the
// link back.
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

}  // namespace drelk
