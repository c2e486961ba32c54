// The finishers of the notes that killed runs left: each proves what its
// note may touch before it touches anything.
#include "ops_recover.h"

#include "config.h"
#include "ops_adopt.h"
#include "ops_copy.h"
#include "ops_import.h"
#include "ops_link.h"
#include "ops_replace.h"
#include "ops_restore.h"
#include "ops_takeback.h"
#include "path.h"
#include "repo.h"

namespace drelk {
namespace {

// An entry left as it is, with why.
std::string leftAs(const std::string& path, const std::string& why) { return path + ": " + why; }

// Whether name is one of place's backup names: PLACE.drelk-backup, or
// that with .N.
bool isBackupNameOf(const std::string& name, const std::string& place) {
  const std::string first = backupCandidate(place, 0);
  if (name == first) return true;
  if (name.size() <= first.size() + 1 || name.compare(0, first.size() + 1, first + ".") != 0) {
    return false;
  }
  return name.find_first_not_of("0123456789", first.size() + 1) == std::string::npos;
}

// Where a swap's note may act: its temporary name lies beside its place,
// the place at the place of its repository file below the noted target
// root, and no two of its paths are one. "" when it may; else why not.
std::string whereSwapMayNotAct(const SwapNote& s) {
  std::optional<PackageSpec> file = packageFileOf(s.repo, s.source);
  if (!file || file->relPath.empty()) return "not a file of a package of " + s.repo;
  if (s.place.path != join(s.targetRoot, file->relPath)) {
    return "not the place of " + s.source + " below " + s.targetRoot;
  }
  if (dirName(s.tmp) != dirName(s.place.path) || !isDrelkName(baseName(s.tmp))) {
    return "not a temporary name beside " + s.place.path;
  }
  if (s.tmp == s.place.path || s.tmp == s.source || s.place.path == s.source ||
      liesWithin(s.place.path, s.repo)) {
    return "named twice";
  }
  if (!s.keptAt.empty() && !isBackupNameOf(s.keptAt, s.place.path)) {
    return "not a backup name of " + s.place.path;
  }
  return "";
}

// Whether the link at path holds text.
Result<bool> linkHolds(const std::string& path, const std::string& text) {
  TRY_ASSIGN(const std::string held, readLink(path));
  return held == text;
}

// Whether what stands at path is the entry e noted, unchanged, and for a
// link with the text noted.
Result<bool> holdsNoted(const std::string& path, const struct stat& st, const NotedEntry& e,
                        const std::string& text) {
  if (!e.isStill(st)) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  return linkHolds(path, text);
}

// Whether the repository file of a copy that was to give way to its link
// still leads to a regular file (a link among the files followed): one
// deleted since leaves the copy the only one, which stays.
Result<bool> linkOverCopyHasSource(const SwapNote& s) {
  Result<struct stat> source = statPath(s.source);
  if (!source.ok()) return isGone(source.error()) ? Result<bool>(false) : source.error();
  return S_ISREG(source->st_mode);
}

// The temporary entry of a swap: it goes where it is the entry the run
// made, or the entry it swapped out of the place (which the place then
// holds in its stead); what a user had at the place, caught there by the
// kill in the moment of the swap, goes back to the place while the place
// holds the entry made. Anything else stays.
Error finishTemporary(const SwapNote& s, FinishedWork& out) {
  Result<struct stat> atTmp = lstatPath(s.tmp);
  if (!atTmp.ok()) return isGone(atTmp.error()) ? Error::success() : atTmp.error();
  const struct stat& tmp = *atTmp;
  if (S_ISDIR(tmp.st_mode)) {
    out.leftAlone.push_back(leftAs(s.tmp, "a directory, never made by drelk"));
    return Error::success();
  }
  if (!s.made) {
    // Killed as it was made, before its identity was noted: no swap came
    // yet, and what the run made is empty, or the link it makes.
    const bool link = !s.linkText.empty() && S_ISLNK(tmp.st_mode);
    bool ours = S_ISREG(tmp.st_mode) && s.linkText.empty() && tmp.st_size == 0 && tmp.st_nlink == 1;
    if (link) {
      TRY_ASSIGN(ours, linkHolds(s.tmp, s.linkText));
    }
    if (!ours) out.leftAlone.push_back(leftAs(s.tmp, "not the entry drelk made there"));
    return ours ? removeEntry(s.tmp) : Error::success();
  }
  if (s.made->isSameEntry(tmp)) {
    // What was made, back from the place, written to in the moment it stood
    // there: what was written is the user's.
    if (s.filled && !s.made->isStill(tmp)) {
      out.leftAlone.push_back(leftAs(s.tmp, "written to while it stood at " + s.place.path));
      return Error::success();
    }
    return removeEntry(s.tmp);
  }
  if (!s.filled) {
    out.leftAlone.push_back(leftAs(s.tmp, "not the entry drelk made there"));
    return Error::success();
  }
  Result<struct stat> atPlace = lstatPath(s.place.path);
  if (!atPlace.ok() && !isGone(atPlace.error())) return atPlace.error();
  const bool placeHoldsMade = atPlace.ok() && s.made->isStill(*atPlace);
  TRY_ASSIGN(const bool swappedOut, holdsNoted(s.tmp, tmp, s.place, s.placeText));
  // A copy swapped out for its link to a repository file gone since: the
  // user's, caught in the swap, as below.
  bool linkLeadsNowhere = false;
  if (!s.keptAt.empty()) {
    TRY_ASSIGN(const bool hasSource, linkOverCopyHasSource(s));
    linkLeadsNowhere = !hasSource;
  }
  // The entry examined at the place, swapped out: a link loses nothing, and
  // an earlier copy nothing while the new one stands in its stead.
  if (swappedOut && !linkLeadsNowhere && (S_ISLNK(tmp.st_mode) || placeHoldsMade)) {
    return removeEntry(s.tmp);
  }
  if (!placeHoldsMade) {
    out.leftAlone.push_back(leftAs(s.tmp, "not the entry drelk made there"));
    return Error::success();
  }
  // The copy swapped out for its link, written to since: it is the user's,
  // kept beside the place, as the swap would have kept it.
  if (!s.keptAt.empty() && !linkLeadsNowhere && s.place.isSameEntry(tmp)) {
    if (!renameNoReplace(s.tmp, s.keptAt).ok()) {
      out.leftAlone.push_back(
          leftAs(s.tmp, "written to at " + s.place.path + "; " + s.keptAt + " is taken"));
    }
    return Error::success();
  }
  // The user's, caught in the swap: it goes back, and what was made goes.
  Error back = renameExchange(s.tmp, s.place.path);
  // Without a swap, a rename over the place ends the same: what was made
  // stands there, redundant, and goes.
  if (isUnsupported(back)) return renameReplacing(s.tmp, s.place.path);
  TRY(back);
  TRY_ASSIGN(const struct stat made, lstatPath(s.tmp));
  if (!s.made->isStill(made)) return Error::success();
  return removeEntry(s.tmp);
}

// What is said of a repository file written to while it was restored,
// once linkOverCopy put its link back, or could not.
std::string changedAndLinked(const LinkedBack& back) {
  std::string said = "changed while it was restored";
  if (back.linked) said += "; linked again";
  if (!back.keptAt.empty()) said += "; what was written to its copy is at " + back.keptAt;
  return said;
}

// The dialogue's unlink, once its temporary entry is settled: carried out
// while the place holds the link examined; ended with the deletion of the
// repository file while the place holds the very copy made and the file is
// as the copy read it; the link put back where the file was written to
// since. True when the unlink was finished here.
Result<bool> finishUnlink(const SwapNote& s, FinishedWork& out) {
  Result<struct stat> atPlace = lstatPath(s.place.path);
  Result<struct stat> source = lstatPath(s.source);
  if (!atPlace.ok() || !source.ok()) {
    const Error& failed = atPlace.ok() ? source.error() : atPlace.error();
    if (!isGone(failed)) return failed;
    if (!atPlace.ok()) out.leftAlone.push_back(leftAs(s.place.path, "gone since the unlink"));
    return false;
  }
  if (!S_ISREG(source->st_mode)) {
    out.leftAlone.push_back(leftAs(s.source, "not a regular file"));
    return false;
  }
  RestoreStep step;
  step.target = s.place.path;
  step.source = s.source;
  step.repo = s.repo;
  step.restore = true;
  step.link = *atPlace;
  step.linkText = s.placeText;
  TRY_ASSIGN(const bool linked, holdsNoted(s.place.path, *atPlace, s.place, s.placeText));
  if (linked && S_ISLNK(atPlace->st_mode)) {
    // Carried out as the answer was, noted anew with the copy made here: a
    // kill now leaves the next run a note that knows this copy.
    Note unlinkNote;
    TRY_ASSIGN(const Restored restored, restoreOne(step, &unlinkNote));
    TRY(syncPlaces({step.target}));
    TRY(deleteRestored(step, restored));
    return true;
  }
  // The very copy made, whatever was written to it since: that is the
  // user's, at the place.
  if (!s.filled || !s.sourceRead || !s.made->isSameEntry(*atPlace)) {
    out.leftAlone.push_back(leftAs(s.place.path, "changed since the unlink was asked"));
    return false;
  }
  if (!s.sourceRead->isStill(*source)) {
    // Written to through the link in the moment before the swap: the place
    // gets its link back, so that the repository file keeps the write; a
    // copy written to as well is kept beside it (linkOverCopy).
    TRY_ASSIGN(const LinkedBack back,
               linkOverCopy(s.placeText, s.place.path, *s.made, s.source, s.repo));
    out.leftAlone.push_back(leftAs(s.source, changedAndLinked(back)));
    return false;
  }
  Restored restored;
  restored.copy = *atPlace;
  restored.source = *source;
  TRY(syncPlaces({step.target}));
  TRY(deleteRestored(step, restored));
  return true;
}

// A copy that was to give way to its link again (linkOverCopy), cut short
// before the swap: while the place holds that copy, written to since or not,
// and its repository file is there, the link goes back as it would have.
Error linkOverCopyLeft(const SwapNote& s, FinishedWork& out) {
  Result<struct stat> atPlace = lstatPath(s.place.path);
  if (!atPlace.ok()) return isGone(atPlace.error()) ? Error::success() : atPlace.error();
  if (!S_ISREG(atPlace->st_mode) || !s.place.isSameEntry(*atPlace)) return Error::success();
  TRY_ASSIGN(const bool hasSource, linkOverCopyHasSource(s));
  if (!hasSource) return Error::success();
  TRY_ASSIGN(const LinkedBack back,
             linkOverCopy(s.linkText, s.place.path, s.place, s.source, s.repo));
  out.leftAlone.push_back(leftAs(s.source, changedAndLinked(back)));
  return Error::success();
}

// What was set aside for deletion, while the name holds what was set
// aside: before the rename, and after a deletion, it may name another's.
Error finishDeletion(const DeletionNote& d, FinishedWork& out) {
  if (dirName(d.aside.path) != d.repo || baseName(d.aside.path).size() < 6 ||
      !isDrelkName(baseName(d.aside.path).substr(0, baseName(d.aside.path).size() - 5)) ||
      d.aside.path.compare(d.aside.path.size() - 5, 5, ".gone") != 0) {
    out.leftAlone.push_back(leftAs(d.aside.path, "not a name drelk sets aside in " + d.repo));
    return Error::success();
  }
  Result<struct stat> st = lstatPath(d.aside.path);
  if (!st.ok()) return isGone(st.error()) ? Error::success() : st.error();
  if (!d.aside.isSameEntry(*st)) {
    out.leftAlone.push_back(leftAs(d.aside.path, "not what drelk set aside there"));
    return Error::success();
  }
  return removeAll(d.aside.path);
}

// ---- An add that a kill cut short ----

// Whether the entry at path, as st describes it, was adopted already as
// dest: moved there and linked back, or a directory the link-back made
// anew at its place; or moved there half (two names of one file, where a
// move is a link and an unlink), whose old name then goes.
Result<bool> adoptedAlready(const std::string& path, const struct stat& st,
                            const std::string& dest) {
  Result<struct stat> there = lstatPath(dest);
  if (!there.ok()) return isGone(there.error()) ? Result<bool>(false) : Result<bool>(there.error());
  if (S_ISLNK(st.st_mode)) {
    TRY_ASSIGN(const std::string text, readLink(path));
    return text == dest;
  }
  if (S_ISDIR(st.st_mode)) return S_ISDIR(there->st_mode);
  if (!sameEntry(st, *there)) return false;
  TRY(removeEntry(path));
  return true;
}

// Moves into the package what is still at absPath of what add was adopting.
Error adoptTheRest(const std::string& absPath, const std::string& rel, const Package& pkg,
                   const LoadedPackage& loaded, bool isDir, const RepoPlace& repo) {
  const std::string dest = join(pkg.files, rel);
  Result<struct stat> found = lstatPath(absPath);
  if (!found.ok()) {
    // A file moved in and not linked back yet.
    if (!isDir && isGone(found.error()) && lstatPath(dest).ok()) return Error::success();
    return found.error();
  }
  const struct stat& st = *found;
  if (!isDir) {
    TRY_ASSIGN(const bool adopted, adoptedAlready(absPath, st, dest));
    if (adopted) return Error::success();
    TRY(checkAdoptable(absPath, st, repo));
    if (S_ISLNK(st.st_mode)) return Error(absPath + " is a symlink; refusing to add");
    TRY(checkNotIgnored(pkg.name, &loaded.cfg, rel, absPath));
    return adoptFile(absPath, identityOf(st), rel, pkg);
  }
  if (!S_ISDIR(st.st_mode)) return changedSinceExamined(absPath, "move");
  TRY(makeReceivingDirectory(dest, st));
  TRY_ASSIGN(Fd dir, openDirectory(absPath));
  std::vector<DirEntry> listed;
  TRY(listDirectory(std::move(dir), absPath, ListKinds::all, listed));
  std::vector<ExaminedEntry> rest;
  for (const DirEntry& e : listed) {
    const std::string path = join(absPath, e.name);
    TRY_ASSIGN(const struct stat entry, lstatPath(path));
    TRY_ASSIGN(const bool adopted, adoptedAlready(path, entry, join(dest, e.name)));
    if (adopted) continue;
    TRY(examineTree(path, repo));
    rest.push_back({e.name, identityOf(entry)});
  }
  for (const ExaminedEntry& e : rest) {
    TRY(moveExamined(join(absPath, e.name), e.identity, join(dest, e.name)));
  }
  return Error::success();
}

// Whether name is one add makes a new package under beside it in repo:
// .drelk-PID-N.new.
bool isStagingName(const std::string& path, const std::string& repo) {
  const std::string name = baseName(path);
  constexpr std::string_view kNew = ".new";
  return dirName(path) == repo && name.size() > kNew.size() &&
         name.compare(name.size() - kNew.size(), kNew.size(), kNew) == 0 &&
         isDrelkName(name.substr(0, name.size() - kNew.size()));
}

// Finishes the add a kill cut short as its note says: makes the new
// package if it is not made yet, moves what is still to move and links
// the package back.
Error finishAdd(const AddNote& note, const std::optional<std::string>& home) {
  if (!isStagingName(note.staging, note.repo)) {
    return Error("the note of the add of " + note.path + " names " + note.staging +
                 ", no place of drelk's; nothing was done");
  }
  const Package pkg = packageAt(note.repo, note.package);
  TRY_ASSIGN(const bool exists, existsFollowing(pkg.dir));
  if (!exists && note.newPackage) {
    // What a kill left of the package while it was made holds nothing else.
    TRY(removeAll(note.staging));
    TRY(makePackage(pkg, note.targetRoot, note.staging));
  }
  TRY_ASSIGN(const LoadedPackage loaded, recheckPackage(pkg, true, note.targetRoot, home));
  TRY_ASSIGN(const RepoPlace repoPlace, placeOfRepo(note.repo));
  TRY_ASSIGN(const std::string rel, placeBelowTarget(note.path, note.targetRoot));
  TRY(adoptTheRest(note.path, rel, pkg, loaded, note.isDir, repoPlace));
  TRY_ASSIGN(const Repository repository, Repository::at(note.repo, home));
  TRY_ASSIGN(const TargetRoot root, resolveTargetRoot(note.targetRoot, home));
  return applyPackage({repository, pkg.name, pkg.files, root, loaded.cfg});
}

// Carries on each adopt of a note (carryOutAdopt), of a repository file in
// the note's repository only. A failure of the system keeps the note for a
// later run; a place that changed since is the user's, and its adopt is
// given up.
Error finishAdopt(const AdoptNote& note, FinishedWork& out) {
  Error failed;
  for (const AdoptWork& work : note.places) {
    if (!liesWithinEntry(work.repoFile, note.repo) || work.repoFile == note.repo) {
      out.leftAlone.push_back(work.place + ": its repository file lies outside " + note.repo);
      continue;
    }
    const Error carried = carryOutAdopt(work, note.repo);
    if (carried.ok()) out.adopted.push_back(work);
    if (carried.errnum() != 0 && failed.ok()) failed = carried;
  }
  return failed;
}

// Finishes the work of one note; true when it was the dialogue's unlink
// and this finished it.
Result<bool> finishNote(const NoteBody& body, FinishedWork& out) {
  if (const auto* a = std::get_if<AdoptNote>(&body)) {
    TRY(finishAdopt(*a, out));
    return false;
  }
  if (const auto* d = std::get_if<DeletionNote>(&body)) {
    TRY(finishDeletion(*d, out));
    return false;
  }
  const auto* s = std::get_if<SwapNote>(&body);
  if (s == nullptr) return false;
  if (const std::string why = whereSwapMayNotAct(*s); !why.empty()) {
    out.leftAlone.push_back(leftAs(s->tmp, why));
    return false;
  }
  TRY(finishTemporary(*s, out));
  if (!s->keptAt.empty()) {
    TRY(linkOverCopyLeft(*s, out));
    return false;
  }
  if (!s->thenUnlink) return false;
  return finishUnlink(*s, out);
}

}  // namespace

Result<FinishedWork> finishLeftWork(const std::string& repo) {
  TRY_ASSIGN(const std::string repoAbs, absPath(repo));
  TRY_ASSIGN(std::vector<LeftNote> notes, notesLeft(repoAbs));
  FinishedWork finished;
  // The temporary entries first, so that each place holds what it held
  // before the swap that was cut short, or after it; the deletions next,
  // the adopts last.
  enum Pass { swaps, deletions, adopts };
  const auto passOf = [](const NoteBody& body) {
    if (std::holds_alternative<DeletionNote>(body)) return deletions;
    return std::holds_alternative<AdoptNote>(body) ? adopts : swaps;
  };
  for (const Pass pass : {swaps, deletions, adopts}) {
    for (LeftNote& note : notes) {
      // add's and an import's are finished by the same command again.
      if (std::holds_alternative<AddNote>(note.body) ||
          std::holds_alternative<ImportNote>(note.body))
        continue;
      if (passOf(note.body) != pass) continue;
      // Work that cannot be finished now (a place that may not be written,
      // a disk that is full) keeps its note for a later run; the command
      // goes on, since nothing of it depends on that work.
      Result<bool> unlinked = finishNote(note.body, finished);
      if (!unlinked.ok()) continue;
      if (*unlinked) {
        const SwapNote& s = std::get<SwapNote>(note.body);
        finished.unlinked.push_back({s.place.path, s.source});
      }
      (void)removeNote(note);  // one left is finished again, with nothing to do
    }
  }
  return finished;
}

}  // namespace drelk

namespace drelk {

Result<std::vector<std::string>> finishStowImports(const std::string& repo) {
  std::vector<std::string> finished;
  TRY_ASSIGN(const std::string repoAbs, absPath(repo));
  TRY_ASSIGN(std::vector<LeftNote> notes, notesLeft(repoAbs));
  for (LeftNote& note : notes) {
    const auto* import = std::get_if<ImportNote>(&note.body);
    if (import == nullptr) continue;
    TRY(carryOutImport(import->package));
    TRY(removeNote(note));
    finished.push_back(import->package.name);
  }
  return finished;
}

Result<bool> finishKilledAdd(const std::string& absPath, const Repository& repo) {
  TRY_ASSIGN(std::vector<LeftNote> notes, notesLeft(repo.path()));
  for (LeftNote& note : notes) {
    const auto* add = std::get_if<AddNote>(&note.body);
    if (add == nullptr || add->path != absPath) continue;
    TRY_ASSIGN(const Fd lock, lockDirectory(repo.path()));
    const Error finished = finishAdd(*add, repo.home());
    TRY(removeNote(note));
    TRY(finished);
    return true;
  }
  return false;
}

}  // namespace drelk
