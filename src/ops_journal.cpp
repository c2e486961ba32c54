// The notes of work that a kill could leave half done. A note is a file
// .drelk-PID-N in the repository, written whole and locked before the work
// begins and removed once it is done or undone: its lock tells the note of
// a run that is alive from one that was killed. What the notes of killed
// runs describe is finished here, by the next command that changes
// anything, as far as it is certain what each left.
#include <optional>
#include <utility>

#include "ops.h"
#include "ops_internal.h"
#include "path.h"

namespace drelk {
namespace {

constexpr std::string_view kHeader = "drelk note 1\n";
constexpr std::string_view kEnd = "end\n";
// A note is a few paths; anything longer is no note of drelk's.
constexpr size_t kLongestNote = 64 * 1024;

std::string encode(const std::vector<std::string>& fields) {
  std::string text(kHeader);
  for (const std::string& field : fields) {
    text += field;
    text += '\0';
  }
  text += kEnd;
  return text;
}

// The fields of a note's text, each ended by a NUL; none when the text is
// not a whole note, as one cut short while it was written.
std::optional<std::vector<std::string>> decode(std::string_view text) {
  if (!hasPrefix(text, kHeader) || text.size() < kHeader.size() + kEnd.size() ||
      text.substr(text.size() - kEnd.size()) != kEnd) {
    return std::nullopt;
  }
  text = text.substr(kHeader.size(), text.size() - kHeader.size() - kEnd.size());
  std::vector<std::string> fields;
  while (!text.empty()) {
    const size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    fields.emplace_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  return fields;
}

Result<std::string> readNote(const Fd& fd, const std::string& path) {
  std::string text;
  char buffer[4096];
  for (;;) {
    TRY_ASSIGN(const size_t n, readSome(fd.get(), buffer, sizeof buffer, path));
    if (n == 0) return text;
    text.append(buffer, n);
    if (text.size() > kLongestNote) return std::string();
  }
}

// ".drelk-PID-N", as createBeside names a note; what is set aside for
// deletion, or a package being made, has a suffix.
bool isNoteName(const std::string& name) {
  if (!hasPrefix(name, ".drelk-")) return false;
  const std::string rest = name.substr(7);
  const size_t dash = rest.find('-');
  const auto digits = [](const std::string& t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
  };
  return dash != std::string::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

}  // namespace

Note::Note(Note&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      fd_(std::move(other.fd_)),
      armed_(std::exchange(other.armed_, false)) {}

Note& Note::operator=(Note&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, std::string());
    fd_ = std::move(other.fd_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

Note::~Note() { remove(); }

// The work is done or undone: the note goes, then its lock; an ending
// signal meanwhile finds it gone or removes it.
void Note::remove() {
  const EndingSignalsHeld held;
  if (!path_.empty()) (void)removeEntry(path_);
  if (armed_) disarmRemovalOnSignal(path_);
  path_.clear();
  armed_ = false;
  fd_ = Fd();
}

void Note::keep() {
  const EndingSignalsHeld held;
  if (armed_) disarmRemovalOnSignal(path_);
  path_.clear();
  armed_ = false;
  fd_ = Fd();
}

Result<Note> Note::write(const std::string& repo, const std::vector<std::string>& fields,
                         OnSignal onSignal) {
  const std::string text = encode(fields);
  // A note that goes with the process is known to the handler from the
  // moment it exists.
  const EndingSignalsHeld held;
  for (;;) {
    Note note;
    Result<Fd> made = createBeside(join(repo, "note"), 0600, note.path_);
    if (made.ok() && onSignal == OnSignal::goes) {
      armRemovalOnSignal(note.path_);
      note.armed_ = true;
    }
    if (!made.ok()) {
      // A repository that takes no note takes none of the work either, or
      // leaves what a kill leaves unnoted: the work goes on without.
      if (isRefused(made.error()) || isReadOnlyFileSystem(made.error())) return Note();
      return made.error();
    }
    note.fd_ = std::move(*made);
    TRY_ASSIGN(const bool locked, tryLock(note.fd_, note.path_));
    TRY(writeAll(note.fd_.get(), text, note.path_));
    TRY(syncFile(note.fd_, note.path_));
    TRY_ASSIGN(const struct stat st, statOpen(note.fd_, note.path_));
    if (locked && st.st_nlink > 0) return note;
    // A run finishing the work of killed ones took the file for a note cut
    // short in the moment before it was locked, and removes it: another.
    if (note.armed_) disarmRemovalOnSignal(note.path_);
    note.armed_ = false;
    note.path_.clear();
  }
}

Result<std::vector<LeftNote>> notesLeft(const std::string& repo) {
  Result<Fd> dir = openDirectory(repo);
  if (!dir.ok()) {
    if (isGone(dir.error())) return std::vector<LeftNote>();
    return dir.error();
  }
  std::vector<DirEntry> entries;
  TRY(listDirectory(std::move(*dir), repo, ListKinds::all, entries));
  std::vector<LeftNote> notes;
  for (const DirEntry& e : entries) {
    if (e.type != EntryType::other || !isNoteName(e.name)) continue;
    LeftNote note;
    note.path = join(repo, e.name);
    Result<Fd> fd = openForReading(note.path);
    if (!fd.ok()) {
      // Gone: its run has just finished. Refused: another user's.
      if (isGone(fd.error()) || isRefused(fd.error())) continue;
      return fd.error();
    }
    TRY_ASSIGN(const bool locked, tryLock(*fd, note.path));
    if (!locked) continue;  // its run is alive
    TRY_ASSIGN(const std::string text, readNote(*fd, note.path));
    std::optional<std::vector<std::string>> fields = decode(text);
    if (!fields) {
      // Cut short before it was whole: nothing was done under it. A file
      // of another's making (no header at all) is left alone.
      if (hasPrefix(text, kHeader) || text.empty()) (void)removeEntry(note.path);
      continue;
    }
    note.fields = std::move(*fields);
    note.lock = std::move(*fd);
    notes.push_back(std::move(note));
  }
  return notes;
}

Error removeNote(LeftNote& note) {
  Error removed = removeEntry(note.path);
  note.lock = Fd();
  if (!removed.ok() && !isGone(removed)) return removed;
  return Error::success();
}

namespace {

std::string identityText(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

Result<bool> deleteSetAside(const std::string& repo, const std::string& path,
                            const std::function<Error()>& gone) {
  Result<struct stat> st = lstatPath(path);
  if (!st.ok()) return isGone(st.error()) ? Result<bool>(true) : Result<bool>(st.error());
  // Not a name a note could take meanwhile.
  TRY_ASSIGN(const std::string aside, unusedBesideName(join(repo, "aside"), ".gone"));
  TRY_ASSIGN(Note note, Note::write(repo, {"delete", aside, identityText(*st)}));
  if (!renameNoReplace(path, aside).ok()) return false;
  Error deleted = gone();
  if (deleted.ok()) deleted = removeAll(aside);
  // Out of its place for good: what is left of it is the next run's to delete.
  if (!deleted.ok()) note.keep();
  TRY(deleted);
  return true;
}

// ---- Finishing ----

namespace {

// What a temporary entry's note holds.
struct Temporary {
  std::string tmp, place, source;
  std::string madeText;      // for a link the run made: its text
  std::string examinedText;  // for a link that stood at place: its text
};

std::optional<Temporary> temporaryOf(const std::vector<std::string>& f) {
  if (f.size() != 6) return std::nullopt;
  return Temporary{f[1], f[2], f[3], f[4], f[5]};
}

// Whether what stands at path is certainly redundant: a link the run made
// or found at the place (one that loses nothing), or a regular file whose
// bytes all stand at the start of the repository file (a copy, whole or
// begun). None when nothing is there.
Result<std::optional<bool>> redundantAt(const std::string& path, const Temporary& t) {
  Result<struct stat> st = lstatPath(path);
  if (!st.ok()) {
    if (isGone(st.error())) return std::optional<bool>();
    return st.error();
  }
  if (S_ISLNK(st->st_mode)) {
    TRY_ASSIGN(const std::string text, readLink(path));
    return std::optional<bool>((!t.madeText.empty() && text == t.madeText) ||
                               (!t.examinedText.empty() && text == t.examinedText));
  }
  if (!S_ISREG(st->st_mode)) return std::optional<bool>(false);
  Result<bool> prefix = isPrefixOf(path, t.source);
  if (!prefix.ok()) {
    if (isGone(prefix.error())) return std::optional<bool>(false);  // nothing to hold it against
    return prefix.error();
  }
  return std::optional<bool>(*prefix);
}

// The temporary entry goes where it is certainly redundant. Anything else
// there stood at the place in the moment of a swap, when the run was
// killed before it put it back: it goes back where the place holds what is
// redundant, which then goes. Otherwise both stay.
Error finishTemporary(const Temporary& t) {
  TRY_ASSIGN(const std::optional<bool> atTmp, redundantAt(t.tmp, t));
  if (!atTmp) return Error::success();
  if (!*atTmp) {
    TRY_ASSIGN(const std::optional<bool> atPlace, redundantAt(t.place, t));
    if (!atPlace || !*atPlace) return Error::success();
    Error back = renameExchange(t.tmp, t.place);
    // Without a swap, a rename over the place ends the same: what stood
    // there, redundant, goes.
    if (isUnsupported(back)) return renameReplacing(t.tmp, t.place);
    if (!back.ok()) return back;
  }
  return removeEntry(t.tmp);
}

// What was set aside for deletion, while the name holds what was set
// aside: before the rename, and after a deletion, it may name another's.
Error finishDeletion(const std::vector<std::string>& f) {
  if (f.size() != 3) return Error::success();
  Result<struct stat> st = lstatPath(f[1]);
  if (!st.ok()) return isGone(st.error()) ? Error::success() : st.error();
  if (identityText(*st) != f[2]) return Error::success();
  return removeAll(f[1]);
}

// The dialogue's unlink of place: the link as it was examined is replaced
// by its copy and the repository file deleted; a copy that already stands
// there lets the repository file go as unlinkStale would have. Anything
// else at the place now is the user's doing: nothing more is done. True
// when the unlink was finished here.
Result<bool> finishUnlinkStale(const std::vector<std::string>& f, const std::string& repo) {
  if (f.size() != 4) return false;
  RestoreStep step;
  step.target = f[1];
  step.source = f[2];
  step.repo = repo;
  step.restore = true;
  step.linkText = f[3];
  Result<struct stat> place = lstatPath(step.target);
  Result<struct stat> source = statPath(step.source);
  if (!place.ok() || !source.ok()) {
    const Error& failed = place.ok() ? source.error() : place.error();
    return isGone(failed) ? Result<bool>(false) : Result<bool>(failed);
  }
  step.link = *place;
  if (S_ISLNK(place->st_mode)) {
    TRY_ASSIGN(const std::string text, readLink(step.target));
    if (text != step.linkText) return false;
    TRY_ASSIGN(const Restored restored, restoreOne(step));
    TRY(deleteRestored(step, restored));
    return true;
  }
  if (!S_ISREG(place->st_mode)) return false;
  TRY_ASSIGN(const bool copy, isCopyOf(*place, step.target, step.source));
  if (!copy) return false;
  TRY(deleteRestored(step, Restored{*source, *place}));
  return true;
}

// Finishes the work of one note; true when it was the dialogue's unlink
// and this finished it.
Result<bool> finishNote(const LeftNote& note, const std::string& repo) {
  const std::vector<std::string>& f = note.fields;
  if (f[0] == "temporary") {
    std::optional<Temporary> t = temporaryOf(f);
    if (t) TRY(finishTemporary(*t));
    return false;
  }
  if (f[0] == "delete") {
    TRY(finishDeletion(f));
    return false;
  }
  return finishUnlinkStale(f, repo);
}

}  // namespace

Result<FinishedWork> finishLeftWork(const std::string& repo) {
  TRY_ASSIGN(std::vector<LeftNote> notes, notesLeft(repo));
  FinishedWork finished;
  // The temporary entries first, so that each place holds what it held
  // before the swap that was cut short, or after it.
  for (const char* kind : {"temporary", "delete", "unlink"}) {
    for (LeftNote& note : notes) {
      if (note.fields.empty() || note.fields[0] != kind) continue;
      // Work that cannot be finished now (a place that may not be written,
      // a disk that is full) keeps its note for a later run; the command
      // goes on, since nothing of it depends on that work.
      Result<bool> unlinked = finishNote(note, repo);
      if (!unlinked.ok()) continue;
      if (*unlinked) finished.unlinked.push_back({note.fields[1], note.fields[2]});
      (void)removeNote(note);  // one left is finished again, with nothing to do
    }
  }
  return finished;
}

}  // namespace drelk
