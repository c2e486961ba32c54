// The base of the system boundary: what a failure was, descriptors, examining entries, links.
#include "util_sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace drelk {

// These predicates test the number stored in the Error, not errno, so later calls cannot disturb
// the answer.
bool isGone(const Error& err) { return err.errnum() == ENOENT; }
bool isRefused(const Error& err) { return err.errnum() == EACCES || err.errnum() == EPERM; }
// EINVAL is what readlink gives for an entry that is no link; isUnsupported accepts the same
// number, so the caller must know which call failed.
bool isNotALink(const Error& err) { return err.errnum() == EINVAL; }
bool isNotADirectory(const Error& err) { return err.errnum() == ENOTDIR; }
bool isLinkLoop(const Error& err) { return err.errnum() == ELOOP; }
bool isTaken(const Error& err) { return err.errnum() == EEXIST; }
// POSIX lets a system report a non-empty directory with either number, so EEXIST satisfies isTaken
// as well.
bool isNotEmpty(const Error& err) { return err.errnum() == ENOTEMPTY || err.errnum() == EEXIST; }
bool isTooManyLinks(const Error& err) { return err.errnum() == EMLINK; }
bool isCrossDevice(const Error& err) { return err.errnum() == EXDEV; }
bool isReadOnlyFileSystem(const Error& err) { return err.errnum() == EROFS; }
// ENOTSUP and EOPNOTSUPP are one number on Linux but may differ elsewhere, hence both are
// compared.
bool isUnsupported(const Error& err) {
  const int e = err.errnum();
  return e == ENOSYS || e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP;
}

Error notADirectory(std::string_view op, std::string_view path) {
  return Error::fromErrno(op, path, ENOTDIR);
}

Error noSuchEntry(std::string_view op, std::string_view path) {
  return Error::fromErrno(op, path, ENOENT);
}

// Reads errno, so call it directly after the failed call, before anything else can change it.
Error failure(std::string_view op, std::string_view path) {
  return Error::fromErrno(op, path, errno);
}

// ---- Descriptors ----

const int kCurrentDir = AT_FDCWD;

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    (void)close("");  // a descriptor given up unused has nothing to report
    // Leaving -1 behind keeps other's destructor from closing the number now owned here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { (void)close(""); }

Error Fd::close(std::string_view shown) {
  // Closing twice, or after a move, succeeds and does nothing, which lets the destructor follow an
  // explicit close.
  if (fd_ < 0) return Error::success();
  // The descriptor is gone after close whatever it reports; never retry it.
  if (::close(std::exchange(fd_, -1)) != 0) return failure("close", shown);
  return Error::success();
}

// ---- Examining entries ----

Result<struct stat> lstatPath(std::string_view path) {
  struct stat st;
  // A string_view need not end in a NUL, so the path is copied for the call.
  if (::lstat(std::string(path).c_str(), &st) != 0) return failure("lstat", path);
  return st;
}

Result<struct stat> statPath(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return failure("stat", path);
  return st;
}

// Compares st, the status of path itself, with that of the directory holding it: "a/b" is held by
// "a", "b" by ".", and "/" by itself, which makes it a mount point by the inode test. A holder
// that cannot be examined gives false.
bool isMountPoint(const std::string& path, const struct stat& st) {
  struct stat holder;
  const size_t slash = path.find_last_of('/');
  std::string dir = ".";
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(dir.c_str(), &holder) != 0) return false;
  // Another device, or the holder itself: the root of a file system.
  if (holder.st_dev != st.st_dev || holder.st_ino == st.st_ino) return true;
#if defined(DRELK_LINUX_CALLS) && defined(STATX_ATTR_MOUNT_ROOT)
  struct statx sx;
  // A bind mount within one file system keeps the device number, so the comparison above misses
  // it. The mask tells whether the attribute is reported at all; without that, a clear bit would
  // prove nothing.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  return false;
}

Result<struct stat> lstatAt(int dirFd, const char* name, std::string_view shown) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure("lstat", shown);
  return st;
}

Result<struct stat> statAt(int dirFd, const char* name, std::string_view shown) {
  struct stat st;
  // With no flags a final symbolic link is followed, unlike in lstatAt.
  if (::fstatat(dirFd, name, &st, 0) != 0) return failure("stat", shown);
  return st;
}

Result<struct stat> statOpen(const Fd& fd, std::string_view shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failure("stat", shown);
  return st;
}

// A dangling link counts as absent, since stat follows it. Only ENOENT means false; a refused
// directory, say, stays an error.
Result<bool> existsFollowing(const std::string& path) {
  Result<struct stat> st = statPath(path);
  if (st.ok()) return true;
  if (isGone(st.error())) return false;
  return st.error();
}

// Finds a symlink only in a mode from an lstat call, as stat reports the link's target.
EntryType typeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

EntryIdentity identityOf(const struct stat& st) {
  // Only the file type bits are kept, so a change of permissions leaves the identity equal.
  return EntryIdentity{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)};
}

// Inode numbers are unique only within a device, so both are needed; hard links to one file
// compare equal.
bool sameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

#if defined(__APPLE__)
const struct timespec& modified(const struct stat& st) { return st.st_mtimespec; }
const struct timespec& statusChanged(const struct stat& st) { return st.st_ctimespec; }
#else
const struct timespec& modified(const struct stat& st) { return st.st_mtim; }
const struct timespec& statusChanged(const struct stat& st) { return st.st_ctim; }
#endif

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Device 5, inode 12, changed at 100 s and 7 ns gives "5:12:100.7". The nanoseconds are not
// padded, so compare stamps for equality only.
std::string statusStamp(const struct stat& st) {
  const struct timespec& changed = statusChanged(st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(changed.tv_sec) + "." + std::to_string(changed.tv_nsec);
}

// Uses the modification time, not the status change time, so a new hard link does not count as a
// change, while a chmod does through st_mode.
bool sameContentState(const struct stat& a, const struct stat& b) {
  return sameEntry(a, b) && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         sameTime(modified(a), modified(b));
}

// ---- Symbolic links ----

Error readLinkAt(int dirFd, const char* name, std::string& out, std::string_view shown) {
  char buf[512];
  ssize_t n = ::readlinkat(dirFd, name, buf, sizeof buf);
  if (n < 0) return failure("readlink", shown);
  // readlinkat neither terminates the text nor reports truncation: 511 bytes are surely whole, 512
  // may not be and are read again with room for 1024.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.assign(buf, static_cast<size_t>(n));
    return Error::success();
  }
  // A result that fills the buffer may have been cut short.
  for (size_t size = 2 * sizeof buf;; size *= 2) {
    out.resize(size);
    n = ::readlinkat(dirFd, name, &out[0], size);
    if (n < 0) return failure("readlink", shown);
    if (static_cast<size_t>(n) < size) {
      // Drops the unused tail of the buffer. If a call in this loop fails instead, out is left
      // with no meaningful content.
      out.resize(static_cast<size_t>(n));
      return Error::success();
    }
  }
}

Result<std::string> readLink(const std::string& path) {
  std::string content;
  TRY(readLinkAt(AT_FDCWD, path.c_str(), content, path));
  return content;
}

Error makeSymlink(const std::string& content, const std::string& path, std::string_view shown) {
  // The content is stored as it is and need not name anything that exists; an entry already at
  // path is not replaced but fails with EEXIST, which isTaken recognizes.
  if (::symlink(content.c_str(), path.c_str()) != 0) {
    return Error::fromErrno("symlink", content, shown.empty() ? path : shown, errno);
  }
  return Error::success();
}

// ---- Paths of the process ----

Result<std::string> systemCurrentDir() {
  // Given a null buffer, getcwd allocates one of the needed size, which must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return failure("getcwd", ".");
  return std::string(cwd.get());
}

Result<std::string> realPath(const std::string& path) {
  // Resolves every link, "." and ".."; the path must exist, or this fails.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return failure("realpath", path);
  return std::string(real.get());
}

}  // namespace drelk
