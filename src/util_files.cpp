// Files: reading, writing, syncing, creating beside a path, renaming into place; renames, locks.
#include "util_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

#if defined(__APPLE__)
#include <copyfile.h>
#endif

#include <cerrno>
#include <optional>
#include <string>

#include "util_dir.h"

namespace drelk {

// ---- Files ----

Result<Fd> openForReading(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return failure("open", path);
  return fd;
}

Result<size_t> readSome(int fd, char* buffer, size_t size, std::string_view shown) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return failure("read", shown);
  }
}

Result<std::string> readToEnd(int fd, std::string_view shown, size_t most) {
  constexpr size_t kChunk = 64 * 1024;
  std::string text;
  for (;;) {
    const size_t had = text.size();
    text.resize(had + kChunk);
    TRY_ASSIGN(const size_t n, readSome(fd, text.data() + had, kChunk, shown));
    text.resize(had + n);
    if (n == 0 || text.size() > most) return text;
  }
}

Result<std::string> readWholeFile(const std::string& path) {
  TRY_ASSIGN(const Fd fd, openForReading(path));
  return readToEnd(fd.get(), path);
}

Error writeAll(int fd, std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be tried for ever.
    if (n <= 0) return Error::fromErrno("write", name, n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error::success();
}

namespace {

// The errno of a failed sync of fd, or 0.
int syncErrno(int fd) {
#ifdef F_FULLFSYNC
  // A file system that refuses F_FULLFSYNC gets fsync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

Error syncFile(const Fd& fd, std::string_view shown) {
  if (const int err = syncErrno(fd.get()); err != 0 && err != EINVAL) {
    return Error::fromErrno("fsync", shown, err);
  }
  return Error::success();
}

Error syncDirectory(const std::string& dir) {
  TRY_ASSIGN(Fd fd, openDirectory(dir));
  return syncFile(fd, dir);
}

namespace {

// A system or file system that keeps no extended attributes of this kind.
bool keepsNoAttributes(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

#if defined(__linux__)
// The names of fd's extended attributes, each ended by a NUL, as
// flistxattr lists them; the list may grow between the sizing and the
// reading, which is then done again.
Result<std::string> attributeNames(int fd, std::string_view shown) {
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return failure("listxattr", shown);
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) return names.substr(0, static_cast<size_t>(got));
    if (errno != ERANGE) return failure("listxattr", shown);
  }
}

// The value of fd's attribute name; none when it went meanwhile.
Result<std::optional<std::string>> attributeValue(int fd, const char* name,
                                                  std::string_view shown) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0 && errno == ENODATA) return std::optional<std::string>();
    if (size < 0) return failure("getxattr", shown);
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) return std::optional<std::string>(value.substr(0, static_cast<size_t>(got)));
    if (errno == ENODATA) return std::optional<std::string>();
    if (errno != ERANGE) return failure("getxattr", shown);
  }
}
#endif

}  // namespace

Error copyExtendedAttributes(const Fd& from, std::string_view src, const Fd& to,
                             std::string_view dst) {
#if defined(__APPLE__)
  (void)src;
  if (::fcopyfile(from.get(), to.get(), nullptr, COPYFILE_XATTR) == 0) return Error::success();
  if (keepsNoAttributes(errno)) return Error::success();
  return failure("copyfile", dst);
#elif defined(__linux__)
  Result<std::string> names = attributeNames(from.get(), src);
  if (!names.ok()) {
    if (keepsNoAttributes(names.error().errnum())) return Error::success();
    return names.error();
  }
  constexpr std::string_view kUser = "user.";
  for (size_t at = 0; at < names->size();) {
    const std::string name = names->c_str() + at;
    at += name.size() + 1;
    if (name.compare(0, kUser.size(), kUser) != 0) continue;
    TRY_ASSIGN(const std::optional<std::string> value,
               attributeValue(from.get(), name.c_str(), src));
    if (!value) continue;
    if (::fsetxattr(to.get(), name.c_str(), value->data(), value->size(), 0) != 0) {
      if (keepsNoAttributes(errno)) return Error::success();
      return failure("setxattr", dst);
    }
  }
  return Error::success();
#else
  (void)from, (void)src, (void)to, (void)dst;
  return Error::success();
#endif
}

bool isBesideName(std::string_view name) {
  constexpr std::string_view stem = ".drelk-";
  if (name.substr(0, stem.size()) != stem) return false;
  const std::string_view rest = name.substr(stem.size());
  const size_t dash = rest.find('-');
  const auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) &&
         digits(rest.substr(dash + 1));
}

namespace {

// The names a process makes beside path: ".drelk-PID-" followed by a number.
std::string besideStem(const std::string& path) {
  // Short whatever path's own name is, so that it fits where path fits.
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".drelk-" +
         std::to_string(::getpid()) + "-";
}

}  // namespace

Result<std::string> unusedBesideName(const std::string& path, std::string_view suffix) {
  const std::string stem = besideStem(path);
  for (unsigned n = 0;; ++n) {
    std::string name = stem + std::to_string(n) + std::string(suffix);
    Result<struct stat> st = lstatPath(name);
    if (!st.ok()) {
      if (isGone(st.error())) return name;
      return st.error();
    }
  }
}

Result<Fd> createFile(const std::string& name, mode_t mode, std::string_view shown) {
  for (;;) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return failure("open", shown);
  }
}

Result<Fd> createBeside(const std::string& path, mode_t mode, std::string& name) {
  const std::string stem = besideStem(path);
  for (unsigned attempt = 0;; ++attempt) {
    name = stem + std::to_string(attempt);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR || errno == EEXIST) continue;  // EEXIST: a name in use
    return failure("open", path);
  }
}

Error renameIntoPlace(const std::string& tmp, const std::string& path, const Error& filled) {
  Error err = filled;
  if (err.ok()) err = renameReplacing(tmp, path);
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

// ---- Renames ----

Error renameReplacing(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return Error::fromErrno("rename", oldPath, newPath, errno);
  }
  return Error::success();
}

namespace {

// The renames the system offers beyond a plain one.
enum class RenameMode {
  exclusive,  // fails with EEXIST instead of replacing the new name
  exchange,   // swaps the two names in one step
};

// The system's rename in mode; ENOSYS where this build knows of none.
int systemRename(const char* oldPath, const char* newPath, RenameMode mode) {
  const bool exclusive = mode == RenameMode::exclusive;
#if defined(DRELK_LINUX_CALLS) && defined(__GLIBC__) && defined(RENAME_NOREPLACE) && \
    defined(RENAME_EXCHANGE) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath,
                     exclusive ? RENAME_NOREPLACE : RENAME_EXCHANGE);
#elif defined(DRELK_LINUX_CALLS) && defined(SYS_renameat2)
  // A C library without the wrapper: the kernel call itself, with the
  // kernel's RENAME_NOREPLACE (1) and RENAME_EXCHANGE (2).
  const unsigned flags = exclusive ? 1 : 2;
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, oldPath, AT_FDCWD, newPath, flags));
#elif defined(__APPLE__)
  return ::renamex_np(oldPath, newPath, exclusive ? RENAME_EXCL : RENAME_SWAP);
#else
  (void)oldPath;
  (void)newPath;
  (void)exclusive;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

Error renameExclusive(const std::string& oldPath, const std::string& newPath) {
  if (systemRename(oldPath.c_str(), newPath.c_str(), RenameMode::exclusive) != 0) {
    return Error::fromErrno("rename", oldPath, newPath, errno);
  }
  return Error::success();
}

Error renameExchange(const std::string& a, const std::string& b) {
  if (systemRename(a.c_str(), b.c_str(), RenameMode::exchange) != 0) {
    return Error::fromErrno("rename", a, b, errno);
  }
  return Error::success();
}

Error hardLink(const std::string& oldPath, const std::string& newPath) {
  // Flag 0: a symbolic link is linked itself, never what it points at.
  if (::linkat(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), 0) != 0) {
    return Error::fromErrno("link", oldPath, newPath, errno);
  }
  return Error::success();
}

// ---- Locks ----

Result<Fd> lockDirectory(const std::string& dir) {
  TRY_ASSIGN(Fd fd, openDirectory(dir));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failure("flock", dir);
  }
  return fd;
}

Result<bool> tryLock(const Fd& fd, std::string_view shown) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Error::fromErrno("flock", shown, errno);
  }
  return true;
}

}  // namespace drelk
