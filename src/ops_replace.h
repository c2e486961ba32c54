// Moves that never replace anything, the names of the backups they move
// to, and the checks that what moves is still what was examined: the
// primitives below the notes, copy, adopt, add and import.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace drelk {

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

// The backup name n of place: PLACE.drelk-backup, PLACE.drelk-backup.N.
std::string backupCandidate(const std::string& place, unsigned n);
// The first free name among PLACE.drelk-backup, PLACE.drelk-backup.1, ...
// Fails with the failure to examine one.
Result<std::string> freeBackupName(const std::string& place);

// Renames oldPath to newPath unless something is at newPath (false then,
// nothing changed), never replacing it.
Result<bool> renameUnlessTaken(const std::string& oldPath, const std::string& newPath);

}  // namespace drelk
