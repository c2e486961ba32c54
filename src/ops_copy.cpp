// Copies and links made beside a place and swapped into it; whether a file is a copy of another.
#include "ops_copy.h"

#include <cstring>
#include <memory>
#include <optional>

#include "ops_note.h"
#include "ops_replace.h"
#include "path.h"
#include "repo.h"

namespace drelk {

namespace {

Error notRegular(const std::string& path) { return Error(path + " is not a regular file"); }

Error copyBytes(int from, const std::string& src, int to, const std::string& dst) {
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    TRY_ASSIGN(const size_t n, readSome(from, buffer.get(), kChunk, src));
    if (n == 0) return Error::success();
    TRY(writeAll(to, std::string_view(buffer.get(), n), dst));
  }
}

// The source of a copy, open, with its status: only a regular file has
// bytes to copy.
struct CopySource {
  Fd fd;
  struct stat st;
};

Result<CopySource> openCopySource(const std::string& src) {
  TRY_ASSIGN(Fd from, openForReading(src));
  TRY_ASSIGN(const struct stat st, statOpen(from, src));
  if (!S_ISREG(st.st_mode)) return notRegular(src);
  return CopySource{std::move(from), st};
}

// What the file carries besides its bytes, where the system keeps it: a
// copy that lost its Finder tags or other attributes would not be the file
// the link showed.
Error copyAttributes(const CopySource& from, const std::string& src, const Fd& to,
                     const std::string& shown) {
  return copyExtendedAttributes(from.fd, src, to, shown);
}

// Copies the bytes of from.fd (src) into to, then syncs and closes to:
// callers delete the repository file right after a copy succeeds, so the
// copy must be on disk, and a late write error seen at close must count.
// Failures name the destination as shown, the place the copy is meant for.
Error copyInto(const CopySource& from, const std::string& src, Fd& to, const std::string& shown) {
  TRY(copyBytes(from.fd.get(), src, to.get(), shown));
  TRY(copyAttributes(from, src, to, shown));
  TRY(syncFile(to, shown));
  return to.close(shown);
}

// Fills tmp, open as to, with the bytes of the source and returns the
// copy's status; none when the source's status is no longer what it was
// when it was opened, since a write meanwhile may have been read in part or
// not at all. The source is looked at once the copy is on disk, right
// before the swap: from then on the place is what a writer through it
// reaches.
Result<std::optional<struct stat>> fillCopy(const CopySource& from, const std::string& src, Fd& to,
                                            const std::string& tmp, const std::string& place) {
  TRY(copyInto(from, src, to, place));
  TRY_ASSIGN(const struct stat now, statOpen(from.fd, src));
  if (!sameContentState(now, from.st)) return std::optional<struct stat>();
  TRY_ASSIGN(const struct stat copy, lstatPath(tmp));
  return std::optional<struct stat>(copy);
}

// The name of a temporary entry beside place, noted before the entry is
// made: a run killed while the entry stands there leaves it to the next run
// to remove (finishLeftWork), which tells it by the identity noted once it
// is made. The note lives as long as this, unless it is handed on.
struct NotedTemporary {
  std::string name;
  Note note;
  SwapNote body;

  // The entry made at name is noted, as it is now; filled, as it goes into
  // the place, with the source as the copy read it.
  Error made(const struct stat& st, bool filled, const struct stat* sourceRead = nullptr) {
    body.made = NotedEntry::of(name, st);
    body.filled = filled;
    if (sourceRead != nullptr) body.sourceRead = NotedEntry::of(body.source, *sourceRead);
    return note.amend(body);
  }
};

// The target root of the place of the repository file source: the place
// without the path source has below its files directory.
std::string targetRootOf(const std::string& repo, const std::string& place,
                         const std::string& source) {
  std::optional<PackageSpec> file = packageFileOf(repo, source);
  if (!file || file->relPath.empty() || place.size() <= file->relPath.size()) return "";
  const std::string root = place.substr(0, place.size() - file->relPath.size() - 1);
  return root.empty() ? "/" : root;
}

// What a swap at a place is to do, for its note: the place as examined,
// the repository file, the link made ("" for a copy), and where the entry
// swapped out is kept when it was written to since ("" for nowhere).
struct SwapAt {
  NotedEntry place;
  std::string placeText;
  std::string source;
  std::string madeText;
  std::string keptAt;
};

Result<NotedTemporary> noteTemporary(const std::string& repo, const SwapAt& at, bool thenUnlink) {
  const std::string& place = at.place.path;
  NotedTemporary t;
  TRY_ASSIGN(t.name, unusedBesideName(place));
  t.body.repo = repo;
  t.body.targetRoot = targetRootOf(repo, place, at.source);
  t.body.place = at.place;
  t.body.placeText = at.placeText;
  t.body.tmp = t.name;
  t.body.source = at.source;
  t.body.linkText = at.madeText;
  t.body.thenUnlink = thenUnlink;
  t.body.keptAt = at.keptAt;
  // An interrupt removes the entry until the swap, and the note with it. A
  // power cut can leave no more than the entry beside the place, unless
  // the note holds the user's answer to unlink.
  TRY_ASSIGN(t.note, Note::write(t.body, Note::OnSignal::goes,
                                 thenUnlink ? Note::Durable::yes : Note::Durable::no));
  return t;
}

// The temporary entry (a copy, or a link) that an ending signal removes
// while the guard lives: only an entry this process has just made, known
// to the handler from the moment it exists.
class TemporaryGuard {
 public:
  TemporaryGuard() = default;
  ~TemporaryGuard() {
    if (!name_.empty()) disarmRemovalOnSignal(name_);
  }
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;

  // Creates the file name beside place, with the ending signals held until
  // it is known to the handler: one that comes meanwhile removes it once
  // let through.
  Result<Fd> create(NotedTemporary& t, mode_t mode, const std::string& place) {
    Fd fd;
    {
      const EndingSignalsHeld held;
      TRY_ASSIGN(fd, createFile(t.name, mode, place));
      arm(t.name);
    }
    TRY_ASSIGN(const struct stat st, statOpen(fd, place));
    TRY(t.made(st, false));
    return fd;
  }
  // Makes the link holding text beside place, as create makes a file.
  Error link(const std::string& text, NotedTemporary& t, const std::string& place) {
    {
      const EndingSignalsHeld held;
      TRY(makeSymlink(text, t.name, place));
      arm(t.name);
    }
    TRY_ASSIGN(const struct stat st, lstatPath(t.name));
    return t.made(st, true);
  }

 private:
  void arm(const std::string& name) {
    armRemovalOnSignal(name);
    name_ = name;
  }
  std::string name_;
};

// Where no swap exists: place is checked right before a plain rename.
Result<bool> renameOntoExamined(const std::string& tmp, const std::string& place,
                                const Examined& examined) {
  TRY_ASSIGN(const bool same, isStillExamined(place, examined));
  if (!same) return false;
  TRY(renameReplacing(tmp, place));
  return true;
}

}  // namespace

Result<bool> isStillExamined(const std::string& path, const Examined& examined) {
  Result<struct stat> st = lstatPath(path);
  if (!st.ok()) {
    if (isGone(st.error())) return false;
    return st.error();
  }
  if (identityOf(*st) != identityOf(examined.seen)) return false;
  if (!S_ISLNK(st->st_mode)) return sameContentState(*st, examined.seen);
  TRY_ASSIGN(std::string content, readLink(path));
  return content == examined.linkText;
}

namespace {

// Puts tmp, a new entry beside place, at place while place still holds what
// was examined, and removes tmp once it names what stood there; true then.
// The names are swapped, so that the check of what stood at place comes
// after it left: anything else is swapped back, tmp removed, and the answer
// is false (place as it was); but a new file that was written to in the
// moment it stood at place stays at tmp, and this fails saying so. Where
// the system has no swap, place is checked right before a plain rename.
// The ending signals are held throughout; the kept threads of the command
// hold them always, so they reach this thread alone: for a moment tmp names
// what stood at place, which a signal must not remove.
Result<bool> swapIntoPlace(const std::string& tmp, const std::string& place,
                           const Examined& examined) {
  const EndingSignalsHeld held;
  Result<struct stat> made = lstatPath(tmp);
  Error swapped = made.ok() ? renameExchange(tmp, place) : made.error();
  if (!swapped.ok()) {
    // A place that is gone is what renameOntoExamined finds.
    Result<bool> moved = isGone(swapped) || isUnsupported(swapped)
                             ? renameOntoExamined(tmp, place, examined)
                             : Result<bool>(swapped);
    if (!moved.ok() || !*moved) (void)removeEntry(tmp);  // ours, never anything else
    return moved;
  }
  // tmp no longer names what was made, and the work it served has begun: a
  // signal once let through must leave tmp, and the notes of that work.
  disarmRemovalOnSignal();
  Result<bool> same = isStillExamined(tmp, examined);
  if (same.ok() && *same) {
    // What was examined: the new entry stands at place.
    TRY(removeEntry(tmp));
    return true;
  }
  // What came back is not ours to replace: it returns to its place.
  if (!renameExchange(tmp, place).ok()) {
    // It stays at tmp, the new entry at place: nothing is removed, and the
    // user is told where it is.
    return Error(place + " has changed since it was examined and could not be put back; it is at " +
                 tmp);
  }
  // What was made stood at place for a moment, where a writer may have
  // reached it: only as it was made is it ours to remove.
  Result<struct stat> back = lstatPath(tmp);
  if (back.ok() && S_ISREG(back->st_mode) && !sameContentState(*back, *made)) {
    return Error(place +
                 " was written to while it was being replaced; what was written then is at " + tmp);
  }
  (void)removeEntry(tmp);  // ours again
  if (!same.ok()) return same.error();
  return false;
}

}  // namespace

Error changedWhileRestored(const std::string& source, const std::string& place,
                           const std::string& keptAt) {
  std::string message =
      source + " changed while it was restored to " + place + "; it stays in the repository";
  if (!keptAt.empty()) message += ", and what was written to its copy is at " + keptAt;
  return Error(message);
}

namespace {

// A writer that appends while a file is copied would keep it copying for
// ever; after this many copies the file stays where it is.
constexpr int kCopiesAtMost = 4;

// replaceWithCopy that answers false, changing nothing, where place no
// longer holds what was examined; made receives what it made.
Result<bool> putCopy(const std::string& src, const std::string& place, const Examined& examined,
                     const std::string& repo, Note* unlinkNote, Restored& made) {
  for (int copies = 1;; ++copies) {
    TRY_ASSIGN(const CopySource from, openCopySource(src));
    TRY_ASSIGN(
        NotedTemporary noted,
        noteTemporary(repo, {NotedEntry::of(place, examined.seen), examined.linkText, src, "", ""},
                      unlinkNote != nullptr));
    const std::string& tmp = noted.name;
    TemporaryGuard guard;
    TRY_ASSIGN(Fd to, guard.create(noted, from.st.st_mode & 07777, place));
    Result<std::optional<struct stat>> copy = fillCopy(from, src, to, tmp, place);
    if (copy.ok() && *copy) {
      Error amended = noted.made(**copy, true, &from.st);
      if (!amended.ok()) copy = amended;
    }
    if (!copy.ok() || !*copy) {
      (void)removeEntry(tmp);
      if (!copy.ok()) return copy.error();
      // Written to while it was read: read again, while the writes let it.
      if (copies == kCopiesAtMost) return changedWhileRestored(src, place);
      continue;
    }
    TRY_ASSIGN(const bool replaced, swapIntoPlace(tmp, place, examined));
    if (!replaced) return false;
    // The source as it was before its first byte was read: any write since
    // is one the copy may lack.
    made.source = from.st;
    made.copy = **copy;
    if (unlinkNote != nullptr) *unlinkNote = std::move(noted.note);
    return true;
  }
}

}  // namespace

Result<Restored> replaceWithCopy(const std::string& src, const std::string& place,
                                 const Examined& examined, const std::string& repo,
                                 Note* unlinkNote) {
  Restored made;
  TRY_ASSIGN(const bool replaced, putCopy(src, place, examined, repo, unlinkNote, made));
  if (!replaced) return changedSinceExamined(place, "replace");
  return made;
}

Result<bool> replaceWithLink(const std::string& text, const std::string& place,
                             const Examined& examined, const std::string& repo) {
  TRY_ASSIGN(
      NotedTemporary noted,
      noteTemporary(repo, {NotedEntry::of(place, examined.seen), examined.linkText, text, text, ""},
                    false));
  TemporaryGuard guard;
  TRY(guard.link(text, noted, place));
  return swapIntoPlace(noted.name, place, examined);
}

namespace {

// Where the system has no swap: the copy leaves the place for its backup
// name first, when it was written to, and the link takes the place only
// while nothing else has come there meanwhile.
Result<LinkedBack> linkOverCopyByRenames(const std::string& tmp, const std::string& place,
                                         const NotedEntry& copy, const std::string& keptAt) {
  Result<struct stat> st = lstatPath(place);
  if (!st.ok() || !copy.isSameEntry(*st)) {
    (void)removeEntry(tmp);  // ours, never anything else
    if (!st.ok() && !isGone(st.error())) return st.error();
    return LinkedBack{};
  }
  if (copy.isStill(*st)) {
    TRY(renameReplacing(tmp, place));
    return LinkedBack{true, ""};
  }
  TRY(renameNoReplace(place, keptAt));
  if (!renameNoReplace(tmp, place).ok()) {
    (void)removeEntry(tmp);
    return LinkedBack{false, keptAt};
  }
  return LinkedBack{true, keptAt};
}

// Swaps the link at tmp into place while place holds the copy; what comes
// back goes where it is as made, or to keptAt where it was written to, and
// anything else returns to the place.
Result<LinkedBack> swapLinkOverCopy(const std::string& tmp, const std::string& place,
                                    const NotedEntry& copy, const std::string& keptAt) {
  const EndingSignalsHeld held;
  Error swapped = renameExchange(tmp, place);
  if (isUnsupported(swapped)) return linkOverCopyByRenames(tmp, place, copy, keptAt);
  if (!swapped.ok()) {
    (void)removeEntry(tmp);  // ours, never anything else
    if (isGone(swapped)) return LinkedBack{};
    return swapped;
  }
  // From here tmp names the user's file, which no signal may remove; the
  // note stays for the next run until it is settled (finishLeftWork).
  disarmRemovalOnSignal();
  TRY_ASSIGN(const struct stat back, lstatPath(tmp));
  if (!copy.isSameEntry(back)) {
    if (!renameExchange(tmp, place).ok()) {
      return Error(place +
                   " has changed since it was examined and could not be put back; it is at " + tmp);
    }
    (void)removeEntry(tmp);  // the link made, back beside the place
    return LinkedBack{};
  }
  if (copy.isStill(back)) {
    TRY(removeEntry(tmp));
    return LinkedBack{true, ""};
  }
  if (Error kept = renameNoReplace(tmp, keptAt); !kept.ok()) {
    return Error::wrap("what was written to the copy at " + place + " is at " + tmp, kept);
  }
  return LinkedBack{true, keptAt};
}

}  // namespace

Result<LinkedBack> linkOverCopy(const std::string& text, const std::string& place,
                                const NotedEntry& copy, const std::string& source,
                                const std::string& repo) {
  TRY_ASSIGN(const std::string keptAt, freeBackupName(place));
  NotedEntry atPlace = copy;
  atPlace.path = place;
  TRY_ASSIGN(NotedTemporary noted, noteTemporary(repo, {atPlace, "", source, text, keptAt}, false));
  TemporaryGuard guard;
  TRY(guard.link(text, noted, place));
  return swapLinkOverCopy(noted.name, place, copy, keptAt);
}

namespace {

// How the bytes of two regular files compare.
enum class Bytes { same, prefix, differ };  // prefix: a is shorter, and its bytes start b

Result<Bytes> compareBytes(const std::string& a, const std::string& b) {
  TRY_ASSIGN(Fd fa, openForReading(a));
  TRY_ASSIGN(Fd fb, openForReading(b));
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> bufA(new char[kChunk]);
  std::unique_ptr<char[]> bufB(new char[kChunk]);
  for (;;) {
    TRY_ASSIGN(const size_t na, readSome(fa.get(), bufA.get(), kChunk, a));
    size_t nb = 0;
    while (nb < na) {
      TRY_ASSIGN(const size_t n, readSome(fb.get(), bufB.get() + nb, na - nb, b));
      if (n == 0) return Bytes::differ;
      nb += n;
    }
    if (na == 0) {
      TRY_ASSIGN(const size_t more, readSome(fb.get(), bufB.get(), 1, b));
      return more == 0 ? Bytes::same : Bytes::prefix;
    }
    if (std::memcmp(bufA.get(), bufB.get(), na) != 0) return Bytes::differ;
  }
}

}  // namespace

Result<bool> isCopyOf(const struct stat& at, const std::string& place, const std::string& source) {
  Result<struct stat> src = statPath(source);
  if (!src.ok() || !S_ISREG(src->st_mode) || src->st_size != at.st_size ||
      (src->st_mode & 07777) != (at.st_mode & 07777)) {
    return false;
  }
  TRY_ASSIGN(const Bytes compared, compareBytes(place, source));
  return compared == Bytes::same;
}

}  // namespace drelk
