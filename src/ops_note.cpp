// The notes of work under way: where they live, their codec, how one is
// written, amended, locked and removed, and the list of those left by
// killed runs.
#include "ops_note.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "ops_replace.h"
#include "path.h"

namespace drelk {

// ---- Entries ----

NotedEntry NotedEntry::of(const std::string& path, const struct stat& st) {
  NotedEntry e;
  e.path = path;
  e.dev = static_cast<std::uint64_t>(st.st_dev);
  e.ino = static_cast<std::uint64_t>(st.st_ino);
  e.type = static_cast<std::uint32_t>(st.st_mode & S_IFMT);
  if (S_ISREG(st.st_mode)) {
    e.size = static_cast<std::int64_t>(st.st_size);
#ifdef __APPLE__
    e.mtimeSec = st.st_mtimespec.tv_sec;
    e.mtimeNsec = st.st_mtimespec.tv_nsec;
#else
    e.mtimeSec = st.st_mtim.tv_sec;
    e.mtimeNsec = st.st_mtim.tv_nsec;
#endif
  }
  return e;
}

bool NotedEntry::isSameEntry(const struct stat& st) const {
  return dev == static_cast<std::uint64_t>(st.st_dev) &&
         ino == static_cast<std::uint64_t>(st.st_ino) &&
         type == static_cast<std::uint32_t>(st.st_mode & S_IFMT);
}

bool NotedEntry::isStill(const struct stat& st) const {
  if (!isSameEntry(st)) return false;
  if (!S_ISREG(st.st_mode)) return true;
  const NotedEntry now = of(path, st);
  return now.size == size && now.mtimeSec == mtimeSec && now.mtimeNsec == mtimeNsec;
}

// ---- The codec ----
//
// "drelk note 2\n", then blocks: fields "NUMBER:VALUE\0", each block ended
// by "end\0". The first block is the note as written; each later one, an
// amendment, replaces it whole. A block cut short is none.

namespace {

constexpr std::string_view kHeader = "drelk note 2\n";
constexpr std::string_view kEndOfBlock = "end";
// The first element of an import's list (FieldWriter::importWork).
constexpr char kImportTag[] = "import";
// A note is a few paths; anything longer is no note of drelk's.
constexpr size_t kLongestNote = 64 * 1024;

// The field numbers. Written to disk: never change or reuse one.
enum Field : int {
  kKind = 1,
  kMachine = 2,
  kRepo = 3,
  kTargetRoot = 4,
  kPlace = 5,
  kPlaceText = 6,
  kTmp = 7,
  kSource = 8,
  kLinkText = 9,
  kMade = 10,
  kFilled = 11,
  kThenUnlink = 12,
  kSourceRead = 13,
  kAside = 14,
  kPath = 15,
  kPackage = 16,
  kIsDir = 17,
  kNewPackage = 18,
  kStaging = 19,
  kPlan = 20,
  kAdopted = 21,
  kKeptAt = 22,
};

// Writes the fields of a block. Its calls are those of FieldReader, so that
// one list of a kind's fields (fieldsOf) serves both.
class FieldWriter {
 public:
  void text(Field f, const std::string& v) {
    out_ += std::to_string(static_cast<int>(f)) + ":" + v;
    out_ += '\0';
  }
  void path(Field f, const std::string& v) { text(f, v); }
  void pathOrNone(Field f, const std::string& v) {
    if (!v.empty()) text(f, v);
  }
  void flag(Field f, const bool& v) { text(f, v ? "1" : "0"); }
  void entry(Field f, const NotedEntry& e) {
    text(f, std::to_string(e.dev) + " " + std::to_string(e.ino) + " " + std::to_string(e.type) +
                " " + std::to_string(e.size) + " " + std::to_string(e.mtimeSec) + " " +
                std::to_string(e.mtimeNsec) + " " + e.path);
  }
  void entry(Field f, const std::optional<NotedEntry>& e) {
    if (e) entry(f, *e);
  }
  // Each element as its length, a colon and its bytes.
  void list(Field f, const std::vector<std::string>& v) { text(f, listText(v)); }
  static std::string listText(const std::vector<std::string>& v) {
    std::string text;
    for (const std::string& e : v) text += std::to_string(e.size()) + ":" + e;
    return text;
  }
  // Each place as a list of its seven fields, the places as a list of those.
  void places(Field f, const std::vector<AdoptWork>& v) {
    std::vector<std::string> each;
    for (const AdoptWork& w : v) {
      each.push_back(
          listText({w.place, w.repoFile, w.backup, w.placeId, w.repoId, w.backupTmp, w.repoTmp}));
    }
    list(f, each);
  }
  // An import's work as one list, in the order written since imports were
  // first noted: the tag, the name, source, dir, staging and script, then
  // the renames (a count, then from and to of each), then the links and
  // Stow's links (a count each, then the path, old and new text of each).
  void importWork(Field f, const ImportWork& w) {
    std::vector<std::string> v{kImportTag, w.name, w.source, w.dir, w.staging, w.script};
    v.push_back(std::to_string(w.renames.size()));
    for (const Rename& r : w.renames) {
      v.push_back(r.from);
      v.push_back(r.to);
    }
    for (const std::vector<Relink>* links : {&w.links, &w.stowLinks}) {
      v.push_back(std::to_string(links->size()));
      for (const Relink& l : *links) {
        v.push_back(l.path);
        v.push_back(l.oldText);
        v.push_back(l.newText);
      }
    }
    list(f, v);
  }
  std::string end() {
    out_ += std::string(kEndOfBlock);
    out_ += '\0';
    return std::move(out_);
  }

 private:
  std::string out_;
};

// An absolute path in its clean form: a note names nothing else.
bool isNotedPath(const std::string& p) { return !p.empty() && p[0] == '/' && clean(p) == p; }

// A package name as add and import-stow take one.
bool isPackageName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name[0] != '.';
}

// Reads the fields of one block, by number, each once: a block with a field
// malformed, missing or given twice is no note (ok() false).
class FieldReader {
 public:
  bool add(std::string_view field) {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string number(field.substr(0, colon));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
        number.size() > 4)
      return false;
    const int n = std::atoi(number.c_str());
    if (find(n) != nullptr) return false;  // twice
    fields_.emplace_back(n, std::string(field.substr(colon + 1)));
    return true;
  }
  bool ok() const { return ok_; }

  void text(Field f, std::string& out) {
    const std::string* v = find(f);
    if (v == nullptr) ok_ = false;
    out = v == nullptr ? "" : *v;
  }
  void path(Field f, std::string& out) {
    text(f, out);
    if (!isNotedPath(out)) ok_ = false;
  }
  // A path that may be left out: "" then.
  void pathOrNone(Field f, std::string& out) {
    out.clear();
    if (find(f) != nullptr) path(f, out);
  }
  void flag(Field f, bool& out) {
    std::string v;
    text(f, v);
    if (v != "0" && v != "1") ok_ = false;
    out = v == "1";
  }
  void entry(Field f, std::optional<NotedEntry>& out) {
    out.reset();
    if (find(f) == nullptr) return;
    out.emplace();
    entry(f, *out);
  }
  void list(Field f, std::vector<std::string>& out) {
    std::string v;
    text(f, v);
    if (!parseList(v, out)) ok_ = false;
  }
  static bool parseList(const std::string& v, std::vector<std::string>& out) {
    out.clear();
    for (size_t at = 0; at < v.size();) {
      const size_t colon = v.find(':', at);
      if (colon == std::string::npos || colon == at || colon - at > 9 ||
          v.find_first_not_of("0123456789", at) != colon)
        return false;
      const size_t n = static_cast<size_t>(std::atol(v.substr(at, colon - at).c_str()));
      if (n > v.size() - colon - 1) return false;
      out.push_back(v.substr(colon + 1, n));
      at = colon + 1 + n;
    }
    return true;
  }
  // A place's paths are absolute and clean; backup and the copies' names
  // are given for a modified place, and for a copy none of them.
  void places(Field f, std::vector<AdoptWork>& out) {
    std::vector<std::string> each;
    list(f, each);
    out.clear();
    for (const std::string& e : each) {
      std::vector<std::string> v;
      if (!parseList(e, v) || v.size() != 7) {
        ok_ = false;
        return;
      }
      AdoptWork w{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
      const bool copy = w.backup.empty() && w.backupTmp.empty() && w.repoTmp.empty();
      const bool modified =
          isNotedPath(w.backup) && isNotedPath(w.backupTmp) && isNotedPath(w.repoTmp);
      if (!isNotedPath(w.place) || !isNotedPath(w.repoFile) || w.placeId.empty() ||
          w.repoId.empty() || (!copy && !modified)) {
        ok_ = false;
        return;
      }
      out.push_back(std::move(w));
    }
    if (out.empty()) ok_ = false;
  }
  // An import's work: its name a package name, its paths absolute and
  // clean, each link's texts given, and each count one the list holds to
  // its end.
  void importWork(Field f, ImportWork& w) {
    std::vector<std::string> v;
    list(f, v);
    size_t at = 0;
    const auto next = [&]() -> std::string {
      if (at == v.size()) ok_ = false;
      return at == v.size() ? "" : v[at++];
    };
    const auto nextPath = [&] {
      std::string p = next();
      if (!isNotedPath(p)) ok_ = false;
      return p;
    };
    const auto nextText = [&] {
      std::string t = next();
      if (t.empty()) ok_ = false;
      return t;
    };
    const auto count = [&](size_t each) -> size_t {
      const std::string n = next();
      if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
        ok_ = false;
        return 0;
      }
      const size_t c = static_cast<size_t>(std::atol(n.c_str()));
      if (c > (v.size() - at) / each) ok_ = false;
      return ok_ ? c : 0;
    };
    if (next() != kImportTag) ok_ = false;
    w.name = next();
    if (!isPackageName(w.name)) ok_ = false;
    w.source = nextPath();
    w.dir = nextPath();
    w.staging = nextPath();
    w.script = next();
    w.renames.clear();
    for (size_t n = count(2); n > 0 && ok_; --n) w.renames.push_back({nextPath(), nextPath()});
    for (std::vector<Relink>* links : {&w.links, &w.stowLinks}) {
      links->clear();
      for (size_t n = count(3); n > 0 && ok_; --n) {
        links->push_back({nextPath(), nextText(), nextText()});
      }
    }
    if (at != v.size()) ok_ = false;
  }
  void entry(Field f, NotedEntry& e) {
    std::string v;
    text(f, v);
    const char* at = v.c_str();
    // Decimal digits, a minus first where maySign, then one space.
    const auto number = [&](auto& out, bool maySign) {
      const bool negative = maySign && *at == '-';
      if (negative) ++at;
      std::uint64_t n = 0;
      const char* start = at;
      for (; *at >= '0' && *at <= '9'; ++at) {
        if (at - start == 19) ok_ = false;  // beyond what a stat field holds
        n = n * 10 + static_cast<std::uint64_t>(*at - '0');
      }
      if (at == start || *at != ' ') ok_ = false;
      if (!ok_) return;
      ++at;
      using T = std::remove_reference_t<decltype(out)>;
      out = negative ? static_cast<T>(-static_cast<std::int64_t>(n)) : static_cast<T>(n);
    };
    number(e.dev, false);
    if (ok_) number(e.ino, false);
    if (ok_) number(e.type, false);
    if (ok_) number(e.size, false);
    if (ok_) number(e.mtimeSec, true);
    if (ok_) number(e.mtimeNsec, false);
    if (!ok_) return;
    e.path = at;
    if (!isNotedPath(e.path)) ok_ = false;
  }

 private:
  const std::string* find(int f) const {
    for (const auto& [k, v] : fields_) {
      if (k == f) return &v;
    }
    return nullptr;
  }
  std::vector<std::pair<int, std::string>> fields_;
  bool ok_ = true;
};

// The fields of each kind, in one list that writing and reading both walk.
template <class Io, class Swap>
void fieldsOf(Io& io, Swap& s, SwapNote*) {
  io.path(kRepo, s.repo);
  io.path(kTargetRoot, s.targetRoot);
  io.entry(kPlace, s.place);
  io.text(kPlaceText, s.placeText);
  io.path(kTmp, s.tmp);
  io.path(kSource, s.source);
  io.text(kLinkText, s.linkText);
  io.entry(kMade, s.made);
  io.flag(kFilled, s.filled);
  io.flag(kThenUnlink, s.thenUnlink);
  io.entry(kSourceRead, s.sourceRead);
  io.pathOrNone(kKeptAt, s.keptAt);
}

template <class Io, class Deletion>
void fieldsOf(Io& io, Deletion& d, DeletionNote*) {
  io.path(kRepo, d.repo);
  io.entry(kAside, d.aside);
}

template <class Io, class Add>
void fieldsOf(Io& io, Add& a, AddNote*) {
  io.path(kRepo, a.repo);
  io.path(kPath, a.path);
  io.text(kPackage, a.package);
  io.path(kTargetRoot, a.targetRoot);
  io.flag(kIsDir, a.isDir);
  io.flag(kNewPackage, a.newPackage);
  io.path(kStaging, a.staging);
}

template <class Io, class Import>
void fieldsOf(Io& io, Import& i, ImportNote*) {
  io.path(kRepo, i.repo);
  io.importWork(kPlan, i.package);
}

template <class Io, class Adopt>
void fieldsOf(Io& io, Adopt& a, AdoptNote*) {
  io.path(kRepo, a.repo);
  io.places(kAdopted, a.places);
}

std::string encodeBlock(const std::string& machine, const NoteBody& body) {
  FieldWriter w;
  w.text(kMachine, machine);
  std::visit(
      [&](const auto& b) {
        using Kind = std::decay_t<decltype(b)>;
        w.text(kKind, std::to_string(Kind::kKind));
        fieldsOf(w, b, static_cast<Kind*>(nullptr));
      },
      body);
  return w.end();
}

// The body of the kind numbered kind, read from r; none for a kind unknown.
template <class Kind>
bool readKind(FieldReader& r, const std::string& kind, NoteBody& body) {
  if (kind != std::to_string(Kind::kKind)) return false;
  Kind k;
  fieldsOf(r, k, static_cast<Kind*>(nullptr));
  body = std::move(k);
  return true;
}

std::optional<DecodedNote> decodeBlock(FieldReader& r) {
  DecodedNote note;
  r.text(kMachine, note.machine);
  std::string kind;
  r.text(kKind, kind);
  if (!readKind<SwapNote>(r, kind, note.body) && !readKind<DeletionNote>(r, kind, note.body) &&
      !readKind<AddNote>(r, kind, note.body) && !readKind<ImportNote>(r, kind, note.body) &&
      !readKind<AdoptNote>(r, kind, note.body))
    return std::nullopt;
  if (const auto* a = std::get_if<AddNote>(&note.body); a != nullptr && !isPackageName(a->package))
    return std::nullopt;
  if (!r.ok()) return std::nullopt;
  return note;
}

}  // namespace

std::string encodeNote(const std::string& machine, const NoteBody& body) {
  return std::string(kHeader) + encodeBlock(machine, body);
}

std::optional<DecodedNote> decodeNote(std::string_view text) {
  if (text.substr(0, kHeader.size()) != kHeader) return std::nullopt;
  text.remove_prefix(kHeader.size());
  std::optional<DecodedNote> last;
  FieldReader block;
  bool sound = true;  // no field of the block so far is malformed
  while (!text.empty()) {
    const size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;  // a field cut short
    const std::string_view field = text.substr(0, nul);
    text.remove_prefix(nul + 1);
    if (field == kEndOfBlock) {
      std::optional<DecodedNote> decoded = sound ? decodeBlock(block) : std::nullopt;
      // The first block is the note: malformed, it is none. A malformed
      // amendment cannot be of drelk's writing either.
      if (!decoded) return std::nullopt;
      last = std::move(decoded);
      block = FieldReader();
      continue;
    }
    sound = block.add(field) && sound;
  }
  return last;
}

// ---- Where the notes live ----

const std::string& thisMachine() {
  static const std::string machine = machineIdentity();
  return machine;
}

Result<std::string> stateDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return join(clean(state), "drelk");
  std::optional<std::string> home = homeDir();
  if (!home) return Error("cannot find the home directory for the notes of work under way");
  return join(*home, ".local/state/drelk");
}

bool isDrelkName(const std::string& name) { return isBesideName(name); }

namespace {

// Where the state directory had to be made with directories above it, the
// chain is made whole under a name of drelk's own in the nearest directory
// that exists (.drelk-PID-N.state), holding in the state directory a file
// that says how many directories above it were made, and renamed into
// place in one step: a kill leaves either that name, which the next run
// removes, or the chain with its file, which says what goes with the state
// directory once it holds no note.
constexpr std::string_view kMadeAbove = "made-above";
constexpr std::string_view kChainSuffix = ".state";

// Whether this process wrote or looked for notes: a command that did
// neither leaves the state directory as it is.
bool notesTouched = false;

// Runs of different repositories share the state directory with no lock of
// theirs in common, so the directory has its own: a run holds it while it
// makes a note's file there, and while it finds the directory empty and
// takes it away. A run that waited for it may find the directory gone or
// made anew meanwhile, and then begins again. A chain being made is locked
// by its run in the same way, so that another's removeChainsLeft passes it
// over.

// Whether fd is still the directory at path.
bool isStillAt(const Fd& fd, const std::string& path) {
  Result<struct stat> held = statOpen(fd, path);
  Result<struct stat> there = statPath(path);
  return held.ok() && there.ok() && sameEntry(*held, *there);
}

// Locks the directory at dir, waiting while another run holds it or, with
// wait false, none at once then; none too where it is gone, or is no
// longer the directory locked.
Result<Fd> lockWhileThere(const std::string& dir, bool wait = true) {
  Result<Fd> lock = wait ? lockDirectory(dir) : openDirectory(dir);
  if (!lock.ok() && isGone(lock.error())) return Fd();
  if (!lock.ok()) return lock.error();
  if (!wait) {
    TRY_ASSIGN(const bool locked, tryLock(*lock, dir));
    if (!locked) return Fd();
  }
  if (!isStillAt(*lock, dir)) return Fd();
  return std::move(*lock);
}

// The directory nearest above dir that exists, with the missing ones
// below it, the deepest first.
Result<std::string> nearestExisting(const std::string& dir, std::vector<std::string>& missing) {
  for (std::string at = dir;; at = dirName(at)) {
    Result<struct stat> st = statPath(at);
    if (st.ok()) return at;
    if (!isGone(st.error()) || dirName(at) == at) return st.error();
    missing.push_back(at);
  }
}

// Whether path is a bare chain of drelk's making: a real directory that
// holds nothing, or only the file that says what was made, or only one
// directory that is a bare chain too. Anything else in it, as a user's
// empty directory, is another's, and what holds it stays.
bool isBareChain(const std::string& path, int depth = 0) {
  Result<struct stat> st = lstatPath(path);
  if (!st.ok() || !S_ISDIR(st->st_mode) || depth > 64) return false;
  Result<Fd> opened = openDirectory(path);
  std::vector<DirEntry> entries;
  if (!opened.ok() || !listDirectory(std::move(*opened), path, ListKinds::all, entries).ok())
    return false;
  if (entries.empty()) return true;
  if (entries.size() != 1) return false;
  const DirEntry& e = entries.front();
  if (e.type == EntryType::other) return e.name == kMadeAbove;
  return e.type == EntryType::directory && isBareChain(join(path, e.name), depth + 1);
}

// Whether e in dir is a chain a killed run left half made, or half
// removed: a directory named .drelk-PID-N.state that holds only a chain.
bool isChainLeft(const std::string& dir, const DirEntry& e) {
  const std::string& name = e.name;
  if (e.type != EntryType::directory || name.size() <= kChainSuffix.size() ||
      name.compare(name.size() - kChainSuffix.size(), kChainSuffix.size(), kChainSuffix) != 0 ||
      !isDrelkName(name.substr(0, name.size() - kChainSuffix.size())))
    return false;
  return isBareChain(join(dir, name));
}

// Removes the chains that killed runs left half made in dir. One a living
// run is making is locked, and one it renamed into place a moment ago is
// no longer there: both stay.
void removeChainsLeft(const std::string& dir) {
  Result<Fd> opened = openDirectory(dir);
  if (!opened.ok()) return;
  std::vector<DirEntry> entries;
  if (!listDirectory(std::move(*opened), dir, ListKinds::all, entries).ok()) return;
  for (const DirEntry& e : entries) {
    if (!isChainLeft(dir, e)) continue;
    const std::string chain = join(dir, e.name);
    Result<Fd> held = lockWhileThere(chain, false);
    if (held.ok() && held->valid()) (void)removeAll(chain);
  }
}

// The directories above dir that drelk made for it, the deepest first, as
// its file says.
std::vector<std::string> madeAbove(const std::string& dir) {
  std::vector<std::string> made;
  Result<Fd> fd = openForReading(join(dir, std::string(kMadeAbove)));
  if (!fd.ok()) return made;
  char buf[8] = {};
  Result<size_t> n = readSome(fd->get(), buf, sizeof buf - 1, dir);
  if (!n.ok()) return made;
  const int count = std::atoi(buf);
  std::string at = dir;
  for (int i = 0; i < count && i < 64 && dirName(at) != at; ++i) {
    at = dirName(at);
    made.push_back(at);
  }
  return made;
}

// The state directory and the directories made for it, for the handler of
// the ending signals to remove while they are empty.
void removeOnSignal(const std::string& dir) {
  std::vector<std::string> dirs = {dir};
  for (const std::string& above : madeAbove(dir)) dirs.push_back(above);
  removeEmptyDirectoriesOnSignal(dirs);
}

// None where err says the entry it names went meanwhile, else err.
Result<Fd> noneWhereGone(const Error& err) {
  if (isGone(err)) return Fd();
  return err;
}

// Fills the chain being made at chain, its top made and locked: the
// directories of missing below it, the deepest the state directory dir,
// and the file that says how many were made above that. Returns the state
// directory's place in the chain, locked.
Result<Fd> fillChain(const std::string& chain, const std::string& dir,
                     const std::vector<std::string>& missing) {
  std::string inChain = chain;
  for (auto it = missing.rbegin() + 1; it != missing.rend(); ++it) {
    inChain = join(inChain, baseName(*it));
    TRY(makeDirectory(inChain, 0700));
  }
  TRY_ASSIGN(const Fd fd, createFile(join(inChain, std::string(kMadeAbove)), 0600, dir));
  TRY(writeAll(fd.get(), std::to_string(missing.size() - 1) + "\n", dir));
  return lockWhileThere(inChain);
}

// Makes the chain of missing directories, the deepest the state directory
// dir, under a name of drelk's own in nearest, locked meanwhile, and
// renames it into place; one made meanwhile by another run is there to
// use. Returns the state directory locked, from before it is in place, so
// that no run takes it away before a note is made in it; none where what
// was made went meanwhile (a run tidying took it away), to be tried again.
Result<Fd> makeChain(const std::string& dir, const std::string& nearest,
                     const std::vector<std::string>& missing) {
  removeChainsLeft(nearest);
  TRY_ASSIGN(const std::string chain, unusedBesideName(join(nearest, "chain"), kChainSuffix));
  const std::string& top = missing.back();
  Error made = makeDirectory(chain, 0700);
  if (!made.ok()) return noneWhereGone(made);
  TRY_ASSIGN(const Fd chainLock, lockWhileThere(chain));
  Result<Fd> dirLock = chainLock.valid() ? fillChain(chain, dir, missing) : Result<Fd>(Fd());
  Result<bool> renamed = false;
  if (dirLock.ok() && dirLock->valid()) renamed = renameUnlessTaken(chain, top);
  if (renamed.ok() && *renamed) return dirLock;
  (void)removeAll(chain);
  if (!dirLock.ok()) return noneWhereGone(dirLock.error());
  if (!renamed.ok()) return noneWhereGone(renamed.error());
  // Taken meanwhile by another run's chain, which is there to use.
  return lockWhileThere(dir);
}

// The state directory, locked (lockWhileThere), made private to the user
// where it is missing: by itself where the directory above it exists, else
// as a chain renamed into place. None where it went meanwhile, to be tried
// again.
Result<Fd> lockedStateDirectory(const std::string& dir) {
  std::vector<std::string> missing;
  TRY_ASSIGN(const std::string nearest, nearestExisting(dir, missing));
  if (missing.empty()) return lockWhileThere(dir);
  if (missing.size() == 1) {
    {
      const EndingSignalsHeld held;
      Error made = makeDirectory(dir, 0700);
      if (!made.ok() && !isTaken(made)) return noneWhereGone(made);
      removeOnSignal(dir);
    }
    return lockWhileThere(dir);
  }
  const EndingSignalsHeld held;
  TRY_ASSIGN(Fd dirLock, makeChain(dir, nearest, missing));
  if (dirLock.valid()) removeOnSignal(dir);
  return dirLock;
}

// The note's text; "" for a file too long to be a note.
Result<std::string> readNote(const Fd& fd, const std::string& path) {
  TRY_ASSIGN(std::string text, readToEnd(fd.get(), path, kLongestNote));
  if (text.size() > kLongestNote) return std::string();
  return text;
}

}  // namespace

// ---- Notes ----

Note::Note(Note&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      machine_(std::move(other.machine_)),
      fd_(std::move(other.fd_)),
      armed_(std::exchange(other.armed_, false)) {}

Note& Note::operator=(Note&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, std::string());
    machine_ = std::move(other.machine_);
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

namespace {

const std::string& repoOf(const NoteBody& body) {
  return std::visit([](const auto& b) -> const std::string& { return b.repo; }, body);
}

// Whether a and b are one directory, through whatever links.
bool isOneDirectory(const std::string& a, const std::string& b) {
  Result<struct stat> sa = statPath(a);
  Result<struct stat> sb = statPath(b);
  return sa.ok() && sb.ok() && sameEntry(*sa, *sb);
}

}  // namespace

Result<Note> Note::write(const NoteBody& body, OnSignal onSignal, Durable durable) {
  TRY_ASSIGN(const std::string dir, stateDirectory());
  // Its lock would be the repository's, which the run holds: it would wait
  // for itself. Neither this nor notesLeft touches the notes then, so that
  // no tidying waits for it either.
  if (isOneDirectory(dir, repoOf(body))) {
    return Error("the state directory " + showPath(dir) +
                 " is the repository: set XDG_STATE_HOME to a directory outside it");
  }
  notesTouched = true;
  const std::string text = encodeNote(thisMachine(), body);
  for (int attempt = 1;; ++attempt) {
    // Taken away meanwhile by a run whose last note went: made again, a few
    // times (a directory that keeps going is no place for notes).
    const bool again = attempt < 8;
    TRY_ASSIGN(Fd dirLock, lockedStateDirectory(dir));
    if (!dirLock.valid() && again) continue;
    if (!dirLock.valid())
      return Error("the state directory " + showPath(dir) + " keeps going away");
    // A note that goes with the process is known to the handler from the
    // moment it exists.
    const EndingSignalsHeld held;
    Note note;
    note.machine_ = thisMachine();
    Result<Fd> made = createBeside(join(dir, "note"), 0600, note.path_);
    // Once it is there, no run takes the directory away.
    dirLock = Fd();
    if (!made.ok() && isGone(made.error()) && again) continue;
    if (!made.ok()) return made.error();
    if (onSignal == OnSignal::goes) {
      armRemovalOnSignal(note.path_);
      note.armed_ = true;
    }
    note.fd_ = std::move(*made);
    TRY_ASSIGN(const bool locked, tryLock(note.fd_, note.path_));
    TRY(writeAll(note.fd_.get(), text, note.path_));
    if (durable == Durable::yes) TRY(syncFile(note.fd_, note.path_));
    TRY_ASSIGN(const struct stat st, statOpen(note.fd_, note.path_));
    if (locked && st.st_nlink > 0) return note;
    // A run finishing the work of killed ones took the file for a note cut
    // short in the moment before it was locked, and removed it: another.
    if (note.armed_) disarmRemovalOnSignal(note.path_);
    note.armed_ = false;
    note.path_.clear();
  }
}

Error Note::amend(const NoteBody& body) {
  if (path_.empty()) return Error::success();
  return writeAll(fd_.get(), encodeBlock(machine_, body), path_);
}

void tidyStateDirectory() {
  if (!notesTouched) return;
  Result<std::string> dir = stateDirectory();
  if (!dir.ok()) return;
  std::vector<std::string> missing;
  Result<std::string> nearest = nearestExisting(*dir, missing);
  if (!nearest.ok()) return;
  if (missing.size() > 1) removeChainsLeft(*nearest);
  if (!missing.empty()) return;
  // A state directory that is a link is the user's, and stays.
  Result<struct stat> st = lstatPath(*dir);
  if (!st.ok() || !S_ISDIR(st->st_mode)) return;
  // Held from finding the directory empty until it is gone, so that no
  // note is made in it meanwhile.
  Result<Fd> held = lockWhileThere(*dir);
  if (!held.ok() || !held->valid()) return;
  Result<Fd> opened = openDirectory(*dir);
  std::vector<DirEntry> entries;
  if (!opened.ok() || !listDirectory(std::move(*opened), *dir, ListKinds::all, entries).ok())
    return;
  for (const DirEntry& e : entries) {
    if (e.name != kMadeAbove) return;  // a note, or another's
  }
  const std::vector<std::string> above = madeAbove(*dir);
  if (above.empty()) {
    (void)removeEntry(*dir);
    return;
  }
  // The chain leaves in one step under a name of drelk's own, which the
  // next run removes where a kill leaves it; from the highest directory
  // made that holds nothing but the chain below it.
  std::string top = *dir;
  for (const std::string& made : above) {
    if (!isBareChain(made)) break;
    top = made;
  }
  Result<std::string> aside = unusedBesideName(join(dirName(top), "chain"), kChainSuffix);
  if (!aside.ok() || !renameNoReplace(top, *aside).ok()) return;
  *held = Fd();
  removeChainsLeft(dirName(top));
}

Result<std::vector<LeftNote>> notesLeft(const std::string& repo) {
  TRY_ASSIGN(const std::string dir, stateDirectory());
  // No note is written there (Note::write), and its lock is the run's own.
  if (isOneDirectory(dir, repo)) return std::vector<LeftNote>();
  notesTouched = true;
  tidyStateDirectory();
  Result<Fd> opened = openDirectory(dir);
  if (!opened.ok()) {
    // No directory, or a file on the way to it: no notes there.
    if (isGone(opened.error()) || isNotADirectory(opened.error())) return std::vector<LeftNote>();
    return opened.error();
  }
  std::vector<DirEntry> entries;
  TRY(listDirectory(std::move(*opened), dir, ListKinds::all, entries));
  std::vector<LeftNote> notes;
  for (const DirEntry& e : entries) {
    if (e.type != EntryType::other || !isDrelkName(e.name)) continue;
    LeftNote note;
    note.path = join(dir, e.name);
    Result<Fd> fd = openForReading(note.path);
    if (!fd.ok()) {
      // Gone: its run has just finished.
      if (isGone(fd.error())) continue;
      return fd.error();
    }
    TRY_ASSIGN(const bool locked, tryLock(*fd, note.path));
    if (!locked) continue;  // its run is alive
    TRY_ASSIGN(const std::string text, readNote(*fd, note.path));
    std::optional<DecodedNote> decoded = decodeNote(text);
    if (!decoded) {
      // Cut short before it was whole: nothing was done under it. A file
      // of another's making (no header at all) is left alone.
      if (text.compare(0, kHeader.size(), kHeader) == 0 || text.empty()) {
        (void)removeEntry(note.path);
      }
      continue;
    }
    // Another machine's, sharing this home: finished there alone. Another
    // repository's: finished by the next run that works in it.
    if (decoded->machine != thisMachine() || repoOf(decoded->body) != repo) continue;
    note.body = std::move(decoded->body);
    note.lock = std::move(*fd);
    notes.push_back(std::move(note));
  }
  return notes;
}

Error removeNote(LeftNote& note) {
  Error removed = removeEntry(note.path);
  note.lock = Fd();
  if (!removed.ok() && !isGone(removed)) return removed;
  tidyStateDirectory();
  return Error::success();
}

Result<bool> deleteSetAside(const std::string& repo, const std::string& path,
                            const std::function<Error()>& gone) {
  Result<struct stat> st = lstatPath(path);
  if (!st.ok()) return isGone(st.error()) ? Result<bool>(true) : Result<bool>(st.error());
  TRY_ASSIGN(const std::string repoAbs, absPath(repo));
  TRY_ASSIGN(const std::string aside, unusedBesideName(join(repoAbs, "aside"), ".gone"));
  TRY_ASSIGN(Note note, Note::write(DeletionNote{repoAbs, NotedEntry::of(aside, *st)}));
  if (!renameNoReplace(path, aside).ok()) return false;
  Error deleted = gone();
  if (deleted.ok()) deleted = removeAll(aside);
  // Out of its place for good: what is left of it is the next run's to delete.
  if (!deleted.ok()) note.keep();
  TRY(deleted);
  return true;
}

}  // namespace drelk
