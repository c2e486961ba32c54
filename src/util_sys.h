// The system boundary: every call into the operating system, each failure
// turned into an Error right after the call ("op path: reason", the reason
// being the system's own description of its error number). Nothing above
// the boundary reads errno or calls the system directly. Its rooms: this
// one (what a failure was, descriptors, examining entries, symbolic links,
// the paths of the process), util_dir.h (directories), util_files.h (files,
// renames and locks) and util_host.h (the ending signals, threads, the
// machine).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "util_error.h"

// A portable build (DRELK_PORTABLE) leaves Linux's own calls out (openat2,
// O_PATH, renameat2, the processor affinity, /proc's count of mapped pages,
// RUSAGE_THREAD), so that the tests run the paths of a system without
// them, as macOS takes.
#if defined(__linux__) && !defined(DRELK_PORTABLE)
#define DRELK_LINUX_CALLS 1
#endif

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
// A directory that holds entries, where an empty one is needed (the one
// that a rename of a directory would replace).
bool isNotEmpty(const Error& err);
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

// The failure of the system call just made, from errno: "op path: reason".
// For the rooms of the boundary alone, right after their call.
Error failure(std::string_view op, std::string_view path);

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

// ---- Paths of the process ----

// The system's idea of the current directory (getcwd).
Result<std::string> systemCurrentDir();
// path with every link resolved (realpath); fails with "realpath PATH:
// reason".
Result<std::string> realPath(const std::string& path);

}  // namespace drelk
