// The system boundary: every call into the operating system, each failure
// turned into an Error right after the call ("op path: reason", the reason
// being the system's own description of its error number). Nothing above
// this file reads errno or calls the system directly.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util_error.h"

namespace drelk {

// ---- What a failure was ----

// "no such file or directory": the entry, or a directory on its way, is gone.
bool isGone(const Error& err);
// Permission denied, or an operation not permitted.
bool isRefused(const Error& err);
// readlink of an entry that is no symbolic link.
bool isNotALink(const Error& err);
// An element on the way is not a directory.
bool isNotADirectory(const Error& err);
// Too many links on the way: a loop of links, or a chain longer than the
// system follows.
bool isLinkLoop(const Error& err);
// Something already has the name.
bool isTaken(const Error& err);
// The file has as many hard links as it may have.
bool isTooManyLinks(const Error& err);
// A rename or link that would cross from one file system (or mount) to
// another.
bool isCrossDevice(const Error& err);
// The file system is mounted read-only.
bool isReadOnlyFileSystem(const Error& err);
// The call or flag is one this system or file system does not offer.
bool isUnsupported(const Error& err);

// "op path: not a directory", as the system says it.
Error notADirectory(std::string_view op, std::string_view path);
// "op path: no such file or directory", as the system says it: what every
// call says of the empty path.
Error noSuchEntry(std::string_view op, std::string_view path);

// ---- Descriptors ----

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to a new owner without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; a failure is "close SHOWN: reason" (the descriptor is gone
  // either way).
  Error close(std::string_view shown);

 private:
  int fd_ = -1;
};

// The descriptor standing for the current directory in the *at calls.
extern const int kCurrentDir;

// ---- Examining entries ----

// The status of path without following a link at its last element (lstat),
// or with following (stat). Fails with "lstat PATH: reason" or "stat PATH:
// reason".
Result<struct stat> lstatPath(std::string_view path);
Result<struct stat> statPath(std::string_view path);
// Whether the entry at path, as lstat found it (st), is where a file
// system is mounted, which can be neither moved nor replaced: it lies on
// another device than the directory holding it, or, where the system tells
// (Linux), it is the root of a mount, as a bind mount within one file
// system is. False when that directory cannot be examined.
bool isMountPoint(const std::string& path, const struct stat& st);
// lstat of name relative to the directory open at dirFd; failures name shown.
Result<struct stat> lstatAt(int dirFd, const char* name, std::string_view shown);
// stat of name relative to dirFd, links followed; failures name shown.
Result<struct stat> statAt(int dirFd, const char* name, std::string_view shown);
// The status of an open file; fails with "stat SHOWN: reason".
Result<struct stat> statOpen(const Fd& fd, std::string_view shown);
// Whether something exists at path, following links; a failure other than
// "no such file or directory" is the stat failure.
Result<bool> existsFollowing(const std::string& path);

// The kind of a directory entry, never seen through a link.
enum class EntryType { directory, symlink, other };
EntryType typeOfMode(mode_t mode);

// Which entry a path named when it was examined.
struct EntryIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;  // the S_IFMT bits
  bool operator==(const EntryIdentity& o) const {
    return dev == o.dev && ino == o.ino && type == o.type;
  }
  bool operator!=(const EntryIdentity& o) const { return !(*this == o); }
};
EntryIdentity identityOf(const struct stat& st);
// Whether the two name the same entry (device and inode).
bool sameEntry(const struct stat& a, const struct stat& b);
// The entry st describes and the time of its last change of status, as
// "DEV:INO:SEC.NSEC": a file written to, renamed or linked since, or one
// that a new file replaced under a reused inode number, has another.
std::string statusStamp(const struct stat& st);
// Whether a and b are the same file with the same contents as far as its
// status tells: identity, size, time of the last write and permission bits
// (a rename changes none of them).
bool sameContentState(const struct stat& a, const struct stat& b);

// ---- Symbolic links ----

// The content of the link name relative to dirFd, into out. Fails with
// "readlink SHOWN: reason"; out then holds nothing useful.
Error readLinkAt(int dirFd, const char* name, std::string& out, std::string_view shown);
Result<std::string> readLink(const std::string& path);
// A new symbolic link at path holding content; fails with "symlink CONTENT
// SHOWN: reason" (SHOWN is path unless given) and then creates nothing.
Error makeSymlink(const std::string& content, const std::string& path, std::string_view shown = {});

// The first name of this process's own beside path that nothing has:
// ".drelk-PID-N" in path's directory, as createBeside names its files,
// followed by suffix. Fails with "lstat NAME: reason".
Result<std::string> unusedBesideName(const std::string& path, std::string_view suffix = {});
// Whether name (a last element) is one unusedBesideName gives without a
// suffix: ".drelk-PID-N".
bool isBesideName(std::string_view name);

// ---- Directories ----

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  EntryType type;
};

// Which entries a listing keeps.
enum class ListKinds { all, directoriesAndLinks };

// Lists the directory open at dir and closes it: every entry but "." and
// "..", of the kinds asked for, in ascending byte order of name. An entry's
// kind is the listing's own where it gives one, else an lstat of the entry;
// an entry gone before that lstat is left out. Fails with "open <path>",
// "readdir <path>" or "lstat <path>/<name>"; out then holds nothing useful.
Error listDirectory(Fd dir, const std::string& path, ListKinds kinds, std::vector<DirEntry>& out);
// The path of an entry called name in the directory at dirPath, as listing
// failures name it: "name" in ".", "/name" in "/", else "dirPath/name".
std::string entryPath(const std::string& dirPath, const std::string& name);

// Whether the system refuses path whole as too long.
bool tooLongToName(std::string_view path);

// Opens the directory at path, following links ("open PATH: reason"); the
// NoFollow form refuses a link at the last element.
Result<Fd> openDirectory(const std::string& path);
Result<Fd> openDirectoryNoFollow(const std::string& path);
// A second descriptor of the open directory fd, for a listing to consume.
Result<Fd> duplicate(const Fd& fd, std::string_view shown);
// Opens the directory at rel below the directory open at topFd without
// following a symbolic link: a directory replaced by a link since it was
// listed is refused rather than entered, wherever the link stands along rel
// where the system can tell (openat2 on Linux, O_NOFOLLOW_ANY on macOS), at
// rel's last element elsewhere. A rel too long to name whole is reached
// element by element, each refused when it is a link. Fails with "open
// SHOWN: reason".
Result<Fd> openDirBelow(int topFd, const char* rel, std::string_view shown);

// Calls judge with the status of the directory that dir leads to (links
// followed), then with that of the directory holding it, and so on up to
// the root of the file system, each as the system finds it (through "..",
// whatever path led to the one below), until judge answers; that answer,
// or false past the root. Fails with "open DIR: reason" when dir itself
// cannot be opened; a directory above it that cannot be opened ends the
// climb (false).
Result<bool> climbDirectories(const std::string& dir,
                              const std::function<std::optional<bool>(const struct stat&)>& judge);

// Where the *at calls reach the entry at path: path itself while the system
// takes it whole, else its last element in its directory, opened element by
// element (links along the way followed, as the whole path would follow
// them). Where that directory cannot be opened, path itself stays, and the
// calls fail as they would have.
struct EntryAt {
  explicit EntryAt(const std::string& path);
  Fd holder;
  int dirFd;
  std::string name;
};

// Creates the directory path with mode (less the umask); fails with "mkdir
// PATH: reason", and then creates nothing.
Error makeDirectory(const std::string& path, mode_t mode);
// Sets the permission bits of path; fails with "chmod PATH: reason".
Error changeMode(const std::string& path, mode_t bits);
// The process's file-creation mask.
mode_t fileCreationMask();

// ---- Removing ----

// Whether this process may create and delete entries in the directory at
// dir (leave to write and search it, by its effective ids); fails with
// "access DIR: reason" (permission denied, read-only file system).
Error mayWriteIn(const std::string& dir);
// Removes the file or empty directory at path; fails with "remove PATH:
// reason".
Error removeEntry(const std::string& path);
// Removes the non-directory name in the directory at dirFd; fails with
// "remove SHOWN: reason".
Error removeEntryAt(int dirFd, const char* name, std::string_view shown);
// Removes path and everything below it, never following links (nor
// emptying a directory through one); a missing path is success. A failure
// leaves what was not yet removed, and what was removed stays removed.
Error removeAll(const std::string& path);

// ---- Files ----

// Opens path for reading, following links; O_NONBLOCK keeps a named pipe
// from holding the open up. Fails with "open PATH: reason".
Result<Fd> openForReading(const std::string& path);
// Reads up to size bytes into buffer; 0 at the end. Interruptions are
// retried; a failure is "read SHOWN: reason".
Result<size_t> readSome(int fd, char* buffer, size_t size, std::string_view shown);
// Writes all of text to fd, going on after short writes and interruptions.
// A failure is "write NAME: reason" (a write that takes nothing counts as an
// input/output error); what was written before it stays written.
Error writeAll(int fd, std::string_view text, std::string_view name);
// Puts what was written through fd on stable storage: F_FULLFSYNC where the
// system has it (on macOS fsync stops at the drive's cache), else fsync.
// Fails with "fsync SHOWN: reason"; a file that cannot be synchronised at
// all (a device, EINVAL) counts as success.
Error syncFile(const Fd& fd, std::string_view shown);
// Makes the entries of the directory dir durable, such as a name just
// renamed in. Fails with "open DIR: reason" or "fsync DIR: reason"; a file
// system that cannot sync a directory at all counts as success.
Error syncDirectory(const std::string& dir);

// Copies the extended attributes of the open file from (shown as src) onto
// the open file to (shown as dst), where the system has them: on macOS all
// of them, Finder tags among them (fcopyfile); on Linux the user.* ones, the
// only ones a file's owner sets. A system or file system that holds none,
// on either side, has nothing to copy: success. Fails with "listxattr SRC:
// reason", "getxattr SRC: reason", "setxattr DST: reason" or, on macOS,
// "copyfile DST: reason"; the attributes set before a failure stay.
Error copyExtendedAttributes(const Fd& from, std::string_view src, const Fd& to,
                             std::string_view dst);

// Creates the new file name, open for writing with mode (less the umask).
// Fails with "open SHOWN: reason" ("file exists" when name is taken), and
// then creates nothing.
Result<Fd> createFile(const std::string& name, mode_t mode, std::string_view shown);
// Creates a new file beside path, open for writing with mode (less the
// umask), under a short name of this process's own in path's directory:
// ".drelk-PID-N", with the first N not in use; name receives it. Fails with
// "open PATH: reason", and then creates nothing.
Result<Fd> createBeside(const std::string& path, mode_t mode, std::string& name);
// Once filled (a success), renames the temporary file tmp onto path in one
// step; otherwise, or when the rename fails ("rename TMP PATH: reason"),
// removes tmp and returns that failure, with path as it was.
Error renameIntoPlace(const std::string& tmp, const std::string& path, const Error& filled);

// ---- Renames ----

// rename(2): replaces whatever is at newPath. Fails with "rename OLD NEW:
// reason", and then nothing changed.
Error renameReplacing(const std::string& oldPath, const std::string& newPath);
// The system's rename that fails with "file exists" instead of replacing
// newPath (renameat2 RENAME_NOREPLACE, renamex_np RENAME_EXCL). Where this
// build or file system has none, it fails with an error isUnsupported
// answers; nothing changed on any failure.
Error renameExclusive(const std::string& oldPath, const std::string& newPath);
// Swaps the two names in one step (RENAME_EXCHANGE, RENAME_SWAP), with the
// same failures as renameExclusive.
Error renameExchange(const std::string& a, const std::string& b);
// A second name newPath for the entry at oldPath, a symbolic link itself
// rather than what it points at; fails with "link OLD NEW: reason".
Error hardLink(const std::string& oldPath, const std::string& newPath);

// ---- Paths of the process ----

// The system's idea of the current directory (getcwd).
Result<std::string> systemCurrentDir();
// path with every link resolved (realpath); fails with "realpath PATH:
// reason".
Result<std::string> realPath(const std::string& path);

// ---- This machine ----

// The system's host name (gethostname); none when it cannot be had.
std::optional<std::string> systemHostName();
// The machine's hardware name as uname -m prints it (uname); none when it
// cannot be had.
std::optional<std::string> machineName();
// The login name of the real user id (getpwuid_r); none when the user has
// no entry.
std::optional<std::string> realUserName();

// ---- Locks ----

// Takes an exclusive lock on the directory dir (flock), waiting while
// another process holds it; the lock lasts as long as the returned
// descriptor. Fails with "open DIR: reason" or "flock DIR: reason".
Result<Fd> lockDirectory(const std::string& dir);
// Takes an exclusive lock on the file open at fd (flock) unless another
// descriptor holds one: false then, at once. The lock lasts as long as fd.
// Fails with "flock SHOWN: reason".
Result<bool> tryLock(const Fd& fd, std::string_view shown);

// ---- The signals that end a command ----
//
// SIGINT, SIGTERM and SIGHUP. Their handler removes the files armed (a
// temporary file, the note of work not begun) and then lets the signal end
// the process as it would have. A signal that was ignored when the process started (as under nohup)
// stays ignored. Every thread the process starts holds them (startThread),
// so they reach the main thread alone, whose holds are then the holds of
// the process.

// Holds the ending signals for the calling thread while it lives: one that
// comes meanwhile is delivered once it ends.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Makes path a file an ending signal removes, installing the handler on
// first use. Call with the signals held, right after the file is made, so
// that no moment passes with the file unknown to the handler. A path too
// long for the handler's buffer, or one more than the three that may be
// armed at once, is not armed (the file would stay behind).
void armRemovalOnSignal(const std::string& path);
// path is no longer one to remove (it was renamed or removed).
void disarmRemovalOnSignal(const std::string& path);
// No armed file is one to remove any more: what they stood for has begun.
void disarmRemovalOnSignal();
// Empty directories an ending signal removes after the armed files, in the
// order given (the deepest first), each only while it is empty; at most
// four, replacing those given before. Call with the signals held.
void removeEmptyDirectoriesOnSignal(const std::vector<std::string>& dirs);

// ---- The machine ----

// What tells this machine from others that share a home: its machine id
// where the system keeps one (/etc/machine-id, /var/lib/dbus/machine-id;
// the host's UUID on macOS), else its host name; "" where there is
// neither.
std::string machineIdentity();

// ---- Threads ----

// A thread of this process, joined on destruction.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&&) = delete;
  Thread(const Thread&) = delete;
  ~Thread();
  void join();

 private:
  friend Result<Thread> startThread(size_t stackBytes, std::function<void()> body);
  struct Start;
  std::unique_ptr<Start> start_;
  bool running_ = false;
};

// Starts a thread with a stack of stackBytes running body, with the ending
// signals held in it from its first instruction. Fails with "cannot start a
// thread: reason" when the system refuses (no memory, a process limit).
Result<Thread> startThread(size_t stackBytes, std::function<void()> body);

// The processors this process may run on; at least one.
size_t usableProcessors();
// The soft limit of open descriptors; none when unlimited.
std::optional<std::uint64_t> descriptorLimit();
// The bytes of address space this process may still map under its soft
// limit; none when unlimited. Where the system does not say how much is
// mapped already, the whole limit.
std::optional<std::uint64_t> addressSpaceLeft();
// The block reads of the calling thread so far, where the system counts
// them; none elsewhere.
std::optional<long> threadBlockReads();

}  // namespace drelk
