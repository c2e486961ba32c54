// Moves that never replace anything, the names of backups they move to, and the checks that what
// moves is still what was examined.
#include "ops_replace.h"

#include <map>

#include "path.h"

namespace drelk {
namespace {

Error destinationTaken(const std::string& destPath) {
  return Error("destination already exists: " + showPath(destPath));
}

// renameUnlessTaken where the system has no rename that refuses to replace:
// a hard link and an unlink, or for a directory, which takes no hard link, a
// check just before the rename.
Result<bool> renameUnlessTakenPortable(const std::string& oldPath, const std::string& newPath) {
  TRY_ASSIGN(const struct stat st, lstatPath(oldPath));
  if (!S_ISDIR(st.st_mode)) {
    // The new name is claimed in one step.
    Error linked = hardLink(oldPath, newPath);
    if (linked.ok()) {
      Error unlinked = removeEntry(oldPath);
      if (unlinked.ok()) return true;
      (void)removeEntry(newPath);  // the second name of the same file: nothing is lost
      return Error::fromErrno("rename", oldPath, newPath, unlinked.errnum());
    }
    if (isTaken(linked)) return false;
    // A file system without hard links takes the check below.
    if (!isRefused(linked) && !isUnsupported(linked) && !isTooManyLinks(linked)) {
      return Error::fromErrno("rename", oldPath, newPath, linked.errnum());
    }
  }
  Result<struct stat> there = lstatPath(newPath);
  if (there.ok()) return false;
  if (!isGone(there.error())) return there.error();
  // A directory put there meanwhile that holds anything is never replaced.
  Error renamed = renameReplacing(oldPath, newPath);
  if (S_ISDIR(st.st_mode) && isNotEmpty(renamed)) return false;
  TRY(renamed);
  return true;
}

}  // namespace

Error changedSinceExamined(const std::string& place, std::string_view refused) {
  return Error(place + " has changed since it was examined; refusing to " + std::string(refused) +
               " it");
}

Error refuseTakenPlace(const std::string& destPath) {
  Result<struct stat> st = statPath(destPath);
  if (st.ok()) return destinationTaken(destPath);
  if (!isGone(st.error())) return st.error();
  // A dangling link counts too: the rename would replace it.
  if (lstatPath(destPath).ok()) return destinationTaken(destPath);
  return Error::success();
}

Error refuseChanged(const std::string& path, const EntryIdentity& examined) {
  TRY_ASSIGN(const struct stat st, lstatPath(path));
  if (identityOf(st) != examined) {
    return changedSinceExamined(path, "move");
  }
  return Error::success();
}

Result<bool> renameUnlessTaken(const std::string& oldPath, const std::string& newPath) {
  Error renamed = renameExclusive(oldPath, newPath);
  if (renamed.ok()) return true;
  if (isTaken(renamed)) return false;
  if (!isUnsupported(renamed)) return renamed;
  return renameUnlessTakenPortable(oldPath, newPath);
}

Error renameNoReplace(const std::string& oldPath, const std::string& newPath) {
  TRY_ASSIGN(const bool renamed, renameUnlessTaken(oldPath, newPath));
  if (!renamed) return destinationTaken(newPath);
  return Error::success();
}

Error renameNoReplacePortable(const std::string& oldPath, const std::string& newPath) {
  TRY_ASSIGN(const bool renamed, renameUnlessTakenPortable(oldPath, newPath));
  if (!renamed) return destinationTaken(newPath);
  return Error::success();
}

std::string backupCandidate(const std::string& place, unsigned n) {
  std::string name = place + ".drelk-backup";
  if (n > 0) name += "." + std::to_string(n);
  return name;
}

Result<std::string> freeBackupName(const std::string& place) {
  for (unsigned n = 0;; ++n) {
    const std::string candidate = backupCandidate(place, n);
    Result<struct stat> st = lstatPath(candidate);
    if (!st.ok() && isGone(st.error())) return candidate;
    if (!st.ok()) return st.error();
  }
}

Error moveExamined(const std::string& srcPath, const EntryIdentity& examined,
                   const std::string& destPath) {
  TRY(refuseChanged(srcPath, examined));
  return renameNoReplace(srcPath, destPath);
}

Error moveDirContents(const std::string& srcDir, const std::string& destDir,
                      const std::vector<ExaminedEntry>& examined) {
  TRY_ASSIGN(Fd dir, openDirectory(srcDir));
  std::vector<DirEntry> entries;
  TRY(listDirectory(std::move(dir), srcDir, ListKinds::all, entries));
  // Only what was examined moves: an entry that came since, went or was
  // replaced stops the move before it begins.
  std::map<std::string, EntryIdentity> identities;
  for (const ExaminedEntry& e : examined) identities.emplace(e.name, e.identity);
  bool same = entries.size() == identities.size();
  for (size_t i = 0; same && i < entries.size(); ++i) same = identities.count(entries[i].name) != 0;
  if (!same) return changedSinceExamined(srcDir, "move");
  for (const DirEntry& e : entries) TRY(refuseChanged(join(srcDir, e.name), identities[e.name]));
  for (const DirEntry& e : entries) {
    const std::string destPath = join(destDir, e.name);
    TRY(refuseTakenPlace(destPath));
    TRY(moveExamined(join(srcDir, e.name), identities[e.name], destPath));
  }
  return Error::success();
}

}  // namespace drelk
