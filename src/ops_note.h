// The record of work under way: the notes a run writes before work that a
// kill could leave half done, their one codec, their lock, and the list of
// the notes that killed runs left. A note lives in the state directory of
// the machine ($XDG_STATE_HOME/drelk, or ~/.local/state/drelk), never in a
// repository, and says which machine and repository it belongs to and
// every entry its work may touch, by path and identity. What a note asks
// to be finished is done by ops_recover, which alone reads its fields.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util.h"

namespace drelk {

// An entry as a note records it: its absolute path and its identity and,
// for a regular file, its size and time of modification, so that a write
// since is seen.
struct NotedEntry {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t type = 0;  // the S_IFMT bits
  std::int64_t size = 0;   // a regular file's
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;

  static NotedEntry of(const std::string& path, const struct stat& st);
  // The same entry (device, inode, kind) and, for a regular file, the same
  // size and time of modification.
  bool isStill(const struct stat& st) const;
  // The same entry, whatever was written to it since.
  bool isSameEntry(const struct stat& st) const;
};

// The kinds of notes, one struct each. Their numbers, and the numbers of
// the fields in ops_note.cpp, are written to disk and should not be
// changed: a new field takes a new number.

// An entry made beside a place under a temporary name and swapped into the
// place: a copy of the repository file source, or a link holding linkText.
// The entry made is noted once it exists (made), and again once it is
// whole (filled), before the swap. With thenUnlink (the stale-link
// dialogue's unlink) the repository file is deleted once the copy stands,
// while it is as the copy read it (sourceRead).
struct SwapNote {
  static constexpr int kKind = 1;
  std::string repo;
  std::string targetRoot;  // absolute
  NotedEntry place;        // as examined before the swap
  std::string placeText;   // the link's text, where place was a link
  std::string tmp;         // the temporary name, beside place
  std::string source;      // the repository file
  std::string linkText;    // the text of the link made; "" for a copy
  std::optional<NotedEntry> made;
  bool filled = false;  // made is noted as it was swapped in
  bool thenUnlink = false;
  std::optional<NotedEntry> sourceRead;
  // Where the place's entry, once swapped out, is kept when it was written
  // to since it was noted: a copy of the repository file that gives way to
  // its link again (linkOverCopy). "": what is swapped out goes.
  std::string keptAt;
};

// A package, or an entry of one, that unlink set aside in its repository
// (aside, a directory there) to delete.
struct DeletionNote {
  static constexpr int kKind = 2;
  std::string repo;
  NotedEntry aside;
};

// An add under way, from the moment the package is made or anything moved
// until it is linked back: what its questions settled, for the same add run
// again to finish.
struct AddNote {
  static constexpr int kKind = 3;
  std::string repo;
  std::string path;  // the entry added, absolute
  std::string package;
  std::string targetRoot;  // absolute
  bool isDir = false;
  bool newPackage = false;
  std::string staging;  // where a new package is made before its rename
};

// A dot-NAME entry renamed .NAME, by its path below files/ at the time of
// the rename: renamed deepest first, so that each path still holds.
struct Rename {
  std::string from;
  std::string to;
};

// A link whose text changes: a link in the package whose relative text
// would lead elsewhere once it lies one level deeper (or a dot- name is
// renamed), or whose destination moves (into a package, its own or
// another), or a link of Stow's below the target that leads into the
// package. path is where it stands once the import is done.
struct Relink {
  std::string path;
  std::string oldText;
  std::string newText;
};

// What importing one GNU Stow package does (ops_import.cpp): every path
// absolute.
struct ImportWork {
  std::string name;
  std::string source;   // STOW_DIR/NAME
  std::string dir;      // the package directory: REPO/NAME (the same in place)
  std::string staging;  // where the tree goes first, inside dir
  std::vector<Rename> renames;
  std::vector<Relink> links;      // in the package
  std::vector<Relink> stowLinks;  // Stow's, below the target
  std::string script;             // config.lua
};

// An import of one GNU Stow package under way.
struct ImportNote {
  static constexpr int kKind = 4;
  std::string repo;
  ImportWork package;
};

// One place whose file adopt takes into the repository, as examined
// (ops_takeback.cpp).
struct AdoptWork {
  std::string place;     // a regular file, absolute
  std::string repoFile;  // the package's file there: the link's text
  // Where the repository's version is kept beside the place; "" for a copy
  // (the same bytes and bits), which needs no backup.
  std::string backup;
  // The two files' statusStamp, as examined: device, inode and the time of
  // the last change of status, which no write or rename escapes.
  std::string placeId, repoId;
  // The names of the copies made beside the backup and the repository file
  // where a file system holds only one side; "" for a copy.
  std::string backupTmp, repoTmp;
};

// An adopt of several places under way, all noted before the first begins.
struct AdoptNote {
  static constexpr int kKind = 5;
  std::string repo;
  std::vector<AdoptWork> places;
};

using NoteBody = std::variant<SwapNote, DeletionNote, AddNote, ImportNote, AdoptNote>;

// The note's text and back; none when the text is not one whole note of
// this machine's drelk (a note cut short, a stranger's file, a field
// missing or malformed). Its last whole amendment holds.
std::string encodeNote(const std::string& machine, const NoteBody& body);
struct DecodedNote {
  std::string machine;
  NoteBody body;
};
std::optional<DecodedNote> decodeNote(std::string_view text);

// This machine: its machine id where the system has one, else its host
// name (machineIdentity).
const std::string& thisMachine();

// The state directory of this user on this machine, where the notes live:
// $XDG_STATE_HOME/drelk where that is an absolute path, else
// ~/.local/state/drelk. Fails where neither is known.
Result<std::string> stateDirectory();

// Whether name is a short name of drelk's own, .drelk-PID-N, as
// createBeside makes them: a note's in the state directory, a temporary
// entry's beside a place. In a repository it is a note of an earlier
// version, never read or removed, which check reports.
bool isDrelkName(const std::string& name);

// A note of work under way, written whole and locked before the work
// begins and removed (by the destructor) once the work is done or undone.
// The state directory, and those above it that drelk made for it, is made
// with the first note; tidyStateDirectory removes it once it holds none.
// Runs of different repositories share it with no other lock in common:
// it has its own, under which a note's file is made and an empty state
// directory found and taken away, so that no note is made in one that
// another run is taking away.
class Note {
 public:
  Note() = default;  // no note
  Note(Note&& other) noexcept;
  Note& operator=(Note&& other) noexcept;
  Note(const Note&) = delete;
  Note& operator=(const Note&) = delete;
  ~Note();
  // What an ending signal (SIGINT, SIGTERM, SIGHUP) does to the note: it
  // stays for the next run, as after a kill, or it goes with the process,
  // the work given up, until the work begins with a swap (swapIntoPlace).
  enum class OnSignal { stays, goes };
  // Whether the note is on stable storage before the work begins: a note
  // whose loss in a power cut could leave a user's file astray is; one of a
  // temporary entry, which could only leave that entry, need not be.
  enum class Durable { yes, no };

  // Writes the note before the work it describes begins. Fails with the
  // failure to make the state directory or to create, lock, write or sync
  // the note, or where the state directory is the note's repository;
  // nothing is left then but, at worst, a file a later run removes.
  static Result<Note> write(const NoteBody& body, OnSignal onSignal = OnSignal::stays,
                            Durable durable = Durable::yes);

  // Records the work's progress: body replaces what the note says, for a
  // run that finds it left. Written, not synced.
  Error amend(const NoteBody& body);

  // Leaves the work to a later run, as a kill would: the note stays and
  // its lock goes.
  void keep();

  bool exists() const { return !path_.empty(); }

 private:
  void remove();
  std::string path_;  // "" for no note
  std::string machine_;
  Fd fd_;
  bool armed_ = false;  // one an ending signal removes
};

// Removes the state directory where it holds no note, with the
// directories above it that drelk made for it, each while it is empty, and
// what a kill left of one being made; only in a process that wrote or
// looked for notes. Every command calls this as it ends; nothing fails.
void tidyStateDirectory();

// A note of a run that is no longer alive, locked by this one.
struct LeftNote {
  std::string path;
  NoteBody body;
  Fd lock;
};

// The notes of this machine's killed runs that worked in repo (an
// absolute path), in byte order of name; none when there is no state
// directory. Notes of other machines or repositories and notes of living
// runs are passed over; notes cut short while they were written, when
// nothing was done under them, are removed. Fails with the failure to list
// the state directory or to open, lock or read a note.
Result<std::vector<LeftNote>> notesLeft(const std::string& repo);
// Removes a note once its work is finished (one gone already is success),
// and the state directory with it once that is empty.
Error removeNote(LeftNote& note);

// Deletes path (a package or an entry of one in repo, with all below it)
// in a way that a kill leaves no part of it where it was: it is set aside
// in one rename under a name of this process's own in repo, noted, and
// deleted from there, and a later run deletes what a kill left there
// (finishLeftWork). gone hears of it once it is set aside, before the
// deletion; its failure ends this, what was set aside staying there,
// noted. False, nothing changed, where it cannot be set aside (another
// file system, a refused rename): the caller deletes it in place. A path
// that is gone is success. Fails with the failure to note or delete; what
// is left of it then stays set aside, noted.
Result<bool> deleteSetAside(const std::string& repo, const std::string& path,
                            const std::function<Error()>& gone);

}  // namespace drelk
