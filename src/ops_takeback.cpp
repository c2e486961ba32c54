// Adopting the home's version of a place: the place's file becomes the
// package's file, the repository's version is kept beside the place, and
// the place becomes the link; carried on from wherever a kill left it.
#include "ops_takeback.h"

#include <memory>

#include "ops_copy.h"
#include "ops_link.h"
#include "ops_note.h"
#include "ops_plan.h"
#include "ops_replace.h"
#include "path.h"

namespace drelk {
namespace {

// Whether st is the entry of stamp (statusStamp), whatever happened to it
// since: renamed, written to.
bool isEntryOf(const std::string& stamp, const struct stat& st) {
  return hasPrefix(stamp, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":");
}

// An entry of drelk's own that a killed run may have left; one gone is
// success.
Error removeLeft(const std::string& path) {
  if (path.empty()) return Error::success();
  Error removed = removeEntry(path);
  return removed.ok() || isGone(removed) ? Error::success() : removed;
}

Error changed(const std::string& path) { return changedSinceExamined(path, "adopt"); }

Error copyBytes(const std::string& src, const std::string& dst, const Fd& to) {
  TRY_ASSIGN(Fd from, openForReading(src));
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    TRY_ASSIGN(const size_t n, readSome(from.get(), buffer.get(), kChunk, src));
    if (n == 0) return Error::success();
    TRY(writeAll(to.get(), std::string_view(buffer.get(), n), dst));
  }
}

// Copies the regular file src, as seen, to tmp (its name in the note) with
// its bytes and bits, syncs it and compares it with src, which must not
// have changed meanwhile; then renames it to dest: over the file of
// identity replacing, while dest is still that file, or else only where
// nothing is there. tmp is gone afterwards, whatever happens.
Error copyAcross(const std::string& src, const struct stat& seen, const std::string& tmp,
                 const std::string& dest, const std::string* replacing) {
  TRY(removeLeft(tmp));
  const mode_t bits = seen.st_mode & 07777;
  Error made = [&]() -> Error {
    TRY_ASSIGN(Fd to, createFile(tmp, bits, tmp));
    TRY(copyBytes(src, tmp, to));
    TRY(syncFile(to, tmp));
    TRY(to.close(tmp));
    TRY(changeMode(tmp, bits));
    TRY_ASSIGN(const struct stat copy, lstatPath(tmp));
    TRY_ASSIGN(const bool same, isCopyOf(copy, tmp, src));
    TRY_ASSIGN(const struct stat now, lstatPath(src));
    if (!same || !sameContentState(now, seen)) {
      return Error(src + " changed while it was copied to " + dest + "; nothing was adopted");
    }
    if (replacing == nullptr) {
      TRY(renameNoReplace(tmp, dest));
    } else {
      TRY_ASSIGN(const struct stat there, lstatPath(dest));
      if (statusStamp(there) != *replacing) return changed(dest);
      TRY(renameReplacing(tmp, dest));
    }
    return syncDirectory(dirName(dest));
  }();
  if (!made.ok()) (void)removeLeft(tmp);
  return made;
}

// The repository's version at the backup name: a copy of the repository
// file, which stays untouched until its replacement. Done already where
// the backup is such a copy, or where the repository file is replaced,
// which comes only after.
Error keepRepositoryVersion(const AdoptWork& w) {
  TRY_ASSIGN(const struct stat repoNow, lstatPath(w.repoFile));
  const bool replaced = statusStamp(repoNow) != w.repoId;
  Result<struct stat> kept = lstatPath(w.backup);
  if (kept.ok()) {
    // Where no rename refuses to replace, the copy reached the backup name
    // by a hard link: a kill before the unlink leaves its temporary name.
    if (replaced) return removeLeft(w.backupTmp);
    TRY_ASSIGN(const bool copy, isCopyOf(*kept, w.backup, w.repoFile));
    if (copy) return removeLeft(w.backupTmp);
    return Error("destination already exists: " + showPath(w.backup));
  }
  if (!isGone(kept.error())) return kept.error();
  if (replaced) return changed(w.repoFile);
  return copyAcross(w.repoFile, repoNow, w.backupTmp, w.backup, nullptr);
}

// The place's file (as placeNow describes it) as the repository file: moved
// there where a rename can, else copied. Done already where
// the repository file is no longer the one examined but a copy of the
// place.
Error putPlaceInRepository(const AdoptWork& w, const struct stat& placeNow) {
  TRY_ASSIGN(const struct stat repoNow, lstatPath(w.repoFile));
  if (statusStamp(repoNow) != w.repoId) {
    TRY_ASSIGN(const bool copied, isCopyOf(placeNow, w.place, w.repoFile));
    return copied ? removeLeft(w.repoTmp) : changed(w.repoFile);
  }
  if (repoNow.st_dev == placeNow.st_dev) {
    const Error moved = renameReplacing(w.place, w.repoFile);
    if (moved.ok()) return syncDirectory(dirName(w.repoFile));
    if (!isCrossDevice(moved)) return moved;  // else two mounts of one file system
  }
  return copyAcross(w.place, placeNow, w.repoTmp, w.repoFile, &w.repoId);
}

}  // namespace

Result<AdoptWork> planAdopt(const Place& p) {
  AdoptWork w;
  w.place = p.target;
  w.repoFile = p.source;
  w.placeId = statusStamp(p.seen);
  TRY_ASSIGN(const struct stat repoSeen, lstatPath(p.source));
  w.repoId = statusStamp(repoSeen);
  if (p.state == PlaceState::modified) {
    TRY_ASSIGN(w.backup, freeBackupName(p.target));
    TRY_ASSIGN(w.backupTmp, unusedBesideName(w.backup, ".new"));
    TRY_ASSIGN(w.repoTmp, unusedBesideName(w.repoFile, ".new"));
  }
  return w;
}

Result<Note> noteAdopt(const std::string& repo, const std::vector<AdoptWork>& works) {
  TRY_ASSIGN(const std::string repoAbs, absPath(repo));
  return Note::write(AdoptNote{repoAbs, works});
}

Error carryOutAdopt(const AdoptWork& w, const std::string& repo) {
  Result<struct stat> at = lstatPath(w.place);
  if (!at.ok() && !isGone(at.error())) return at.error();
  if (!at.ok()) {
    // Moved into the repository, not linked back yet.
    TRY_ASSIGN(const struct stat repoNow, lstatPath(w.repoFile));
    if (!isEntryOf(w.placeId, repoNow)) return changed(w.place);
    return linkFile(w.repoFile, w.place);
  }
  if (S_ISLNK(at->st_mode)) {
    TRY_ASSIGN(const std::string text, readLink(w.place));
    if (text != w.repoFile) return changed(w.place);
    TRY(removeLeft(w.backupTmp));
    return removeLeft(w.repoTmp);
  }
  if (!S_ISREG(at->st_mode) || statusStamp(*at) != w.placeId) return changed(w.place);
  const struct stat placeNow = *at;
  if (w.backup.empty()) {
    // A copy: the repository file stays as it is.
    TRY_ASSIGN(const bool copy, isCopyOf(placeNow, w.place, w.repoFile));
    if (!copy) return changed(w.place);
  } else {
    TRY(keepRepositoryVersion(w));
    TRY(putPlaceInRepository(w, placeNow));
    Result<struct stat> left = lstatPath(w.place);
    if (!left.ok() && isGone(left.error())) return linkFile(w.repoFile, w.place);
  }
  TRY_ASSIGN(const bool linked, replaceWithLink(w.repoFile, w.place, Examined{placeNow, ""}, repo));
  return linked ? Error::success() : changed(w.place);
}

}  // namespace drelk
