// Every call into the operating system, each failure turned into an Error at once.
#include "util_sys.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifdef __APPLE__
#include <uuid/uuid.h>
#endif

#ifdef __linux__
#include <sched.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
// A portable build (DRELK_PORTABLE) leaves Linux's own calls out (openat2,
// O_PATH, renameat2, the processor affinity, /proc's count of mapped pages,
// RUSAGE_THREAD), so that the tests run the paths of a system without
// them, as macOS takes.
#if !defined(DRELK_PORTABLE)
#define DRELK_LINUX_CALLS 1
#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define DRELK_HAVE_OPENAT2 1
#endif
#endif
#endif

#if defined(__APPLE__)
#include <copyfile.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace drelk {

bool isGone(const Error& err) { return err.errnum() == ENOENT; }
bool isRefused(const Error& err) { return err.errnum() == EACCES || err.errnum() == EPERM; }
bool isNotALink(const Error& err) { return err.errnum() == EINVAL; }
bool isNotADirectory(const Error& err) { return err.errnum() == ENOTDIR; }
bool isLinkLoop(const Error& err) { return err.errnum() == ELOOP; }
bool isTaken(const Error& err) { return err.errnum() == EEXIST; }
bool isTooManyLinks(const Error& err) { return err.errnum() == EMLINK; }
bool isCrossDevice(const Error& err) { return err.errnum() == EXDEV; }
bool isReadOnlyFileSystem(const Error& err) { return err.errnum() == EROFS; }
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

namespace {

Error failure(std::string_view op, std::string_view path) {
  return Error::fromErrno(op, path, errno);
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// ---- Descriptors ----

const int kCurrentDir = AT_FDCWD;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)close("");  // a descriptor given up unused has nothing to report
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { (void)close(""); }

Error Fd::close(std::string_view shown) {
  if (fd_ < 0) return Error::success();
  // The descriptor is gone after close whatever it reports; never retry it.
  if (::close(std::exchange(fd_, -1)) != 0) return failure("close", shown);
  return Error::success();
}

// ---- Examining entries ----

Result<struct stat> lstatPath(std::string_view path) {
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) != 0) return failure("lstat", path);
  return st;
}

Result<struct stat> statPath(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return failure("stat", path);
  return st;
}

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
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  return false;
}

Error mayWriteIn(const std::string& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return failure("access", dir);
  }
  return Error::success();
}

Result<struct stat> lstatAt(int dirFd, const char* name, std::string_view shown) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure("lstat", shown);
  return st;
}

Result<struct stat> statAt(int dirFd, const char* name, std::string_view shown) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, 0) != 0) return failure("stat", shown);
  return st;
}

Result<struct stat> statOpen(const Fd& fd, std::string_view shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failure("stat", shown);
  return st;
}

Result<bool> existsFollowing(const std::string& path) {
  Result<struct stat> st = statPath(path);
  if (st.ok()) return true;
  if (isGone(st.error())) return false;
  return st.error();
}

EntryType typeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

EntryIdentity identityOf(const struct stat& st) {
  return EntryIdentity{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)};
}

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

std::string statusStamp(const struct stat& st) {
  const struct timespec& changed = statusChanged(st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(changed.tv_sec) + "." + std::to_string(changed.tv_nsec);
}

bool sameContentState(const struct stat& a, const struct stat& b) {
  return sameEntry(a, b) && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         sameTime(modified(a), modified(b));
}

// ---- Symbolic links ----

Error readLinkAt(int dirFd, const char* name, std::string& out, std::string_view shown) {
  char buf[512];
  ssize_t n = ::readlinkat(dirFd, name, buf, sizeof buf);
  if (n < 0) return failure("readlink", shown);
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
  if (::symlink(content.c_str(), path.c_str()) != 0) {
    return Error::fromErrno("symlink", content, shown.empty() ? path : shown, errno);
  }
  return Error::success();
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

// ---- Directories ----

namespace {

// The kind of one entry as the listing gives it: false when it does not.
bool listedKind(const dirent* e, EntryType& type) {
#ifdef DT_UNKNOWN
  switch (e->d_type) {
    case DT_UNKNOWN:
      return false;
    case DT_DIR:
      type = EntryType::directory;
      return true;
    case DT_LNK:
      type = EntryType::symlink;
      return true;
    default:
      type = EntryType::other;
      return true;
  }
#else
  (void)e;
  (void)type;
  return false;
#endif
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Owns an open directory stream; closing it closes its descriptor.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

std::string entryPath(const std::string& dirPath, const std::string& name) {
  if (dirPath == ".") return name;
  if (!dirPath.empty() && dirPath.back() == '/') return dirPath + name;
  return dirPath + "/" + name;
}

Error listDirectory(Fd dir, const std::string& path, ListKinds kinds, std::vector<DirEntry>& out) {
  out.clear();
  const int fd = dir.get();
  DirHandle stream(::fdopendir(fd));
  if (!stream) return failure("open", path);
  dir.release();  // the stream owns it now
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (e == nullptr) {
      if (errno != 0) return failure("readdir", path);
      break;
    }
    if (isDotOrDotDot(e->d_name)) continue;
    EntryType type = EntryType::other;
    if (!listedKind(e, type)) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return failure("lstat", entryPath(path, e->d_name));
      }
      type = typeOfMode(st.st_mode);
    }
    if (kinds == ListKinds::directoriesAndLinks && type == EntryType::other) continue;
    out.push_back(DirEntry{e->d_name, type});
  }
  // std::string compares its chars as unsigned: byte order.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return Error::success();
}

bool tooLongToName(std::string_view path) { return path.size() >= PATH_MAX; }

Result<Fd> openDirectory(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return failure("open", path);
  return fd;
}

Result<Fd> openDirectoryNoFollow(const std::string& path) {
  Fd fd(::open(path.c_str(), kDirFlags));
  if (!fd.valid()) return failure("open", path);
  return fd;
}

Result<Fd> duplicate(const Fd& fd, std::string_view shown) {
  Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return failure("open", shown);
  return copy;
}

namespace {

// Opens the directory at rel below topFd one element at a time, each from
// the last, with flags: no length limit, and one descriptor besides topFd
// held at a time (two while the next opens). Empty elements are skipped.
// The error number of a failure goes to err.
Fd openByElements(int topFd, const std::string& rel, int flags, int& err) {
  Fd dir;
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end > start) {
      const std::string element = rel.substr(start, end - start);
      Fd next(::openat(dir.valid() ? dir.get() : topFd, element.c_str(), flags));
      if (!next.valid()) {
        err = errno;
        return Fd();
      }
      dir = std::move(next);
    }
    start = end + 1;
  }
  if (dir.valid()) return dir;
  Fd self(::fcntl(topFd, F_DUPFD_CLOEXEC, 0));  // rel names topFd itself
  if (!self.valid()) err = errno;
  return self;
}

// The open of the directory at rel below topFd that refuses a link at any
// element of rel; ENOSYS where the system has none.
int openNoLinkAlong(int topFd, const char* rel) {
#if defined(DRELK_HAVE_OPENAT2)
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<unsigned>(kDirFlags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, topFd, rel, &how, sizeof how));
#elif defined(O_NOFOLLOW_ANY)
  return ::openat(topFd, rel, kDirFlags | O_NOFOLLOW_ANY);
#else
  (void)topFd;
  (void)rel;
  errno = ENOSYS;
  return -1;
#endif
}

// openDirBelow for a rel the system takes whole.
Fd openWhole(int topFd, const char* rel, int& err) {
  // A kernel or sandbox without the call says so once; then openat serves,
  // which refuses a link at rel's last element only.
  static std::atomic<bool> noCall{false};
  if (!noCall.load(std::memory_order_relaxed)) {
    Fd fd(openNoLinkAlong(topFd, rel));
    if (fd.valid()) return fd;
    err = errno;
    if (err == ENOSYS) noCall.store(true, std::memory_order_relaxed);
    if (err != ENOSYS && err != EPERM) return fd;
  }
  Fd fd(::openat(topFd, rel, kDirFlags));
  if (!fd.valid()) err = errno;
  return fd;
}

}  // namespace

Result<Fd> openDirBelow(int topFd, const char* rel, std::string_view shown) {
  int err = 0;
  const std::string_view path(rel);
  if (!tooLongToName(path)) {
    Fd dir = openWhole(topFd, rel, err);
    if (dir.valid()) return dir;
    if (err != ENAMETOOLONG) return Error::fromErrno("open", shown, err);
  }
  Fd dir = openByElements(topFd, std::string(path), kDirFlags, err);
  if (!dir.valid()) return Error::fromErrno("open", shown, err);
  return dir;
}

namespace {

// Opens a directory only to examine it and climb from it: where the system
// has O_PATH, without leave to read it.
#if defined(O_PATH) && defined(DRELK_LINUX_CALLS)
constexpr int kClimbFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kClimbFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

}  // namespace

Result<bool> climbDirectories(const std::string& dir,
                              const std::function<std::optional<bool>(const struct stat&)>& judge) {
  Fd at(::open(dir.c_str(), kClimbFlags));
  int err = at.valid() ? 0 : errno;
  if (err == ENAMETOOLONG) {
    Fd top(::open(dir[0] == '/' ? "/" : ".", kClimbFlags));
    err = top.valid() ? 0 : errno;
    if (top.valid()) at = openByElements(top.get(), dir, kClimbFlags, err);
  }
  if (!at.valid()) return Error::fromErrno("open", dir, err);
  struct stat st;
  if (::fstat(at.get(), &st) != 0) return failure("stat", dir);
  for (;;) {
    if (const std::optional<bool> answer = judge(st)) return *answer;
    Fd up(::openat(at.get(), "..", kClimbFlags));
    struct stat upSt;
    if (!up.valid() || ::fstat(up.get(), &upSt) != 0) return false;
    if (sameEntry(upSt, st)) return false;  // the root, its own parent
    at = std::move(up);
    st = upSt;
  }
}

EntryAt::EntryAt(const std::string& path) : dirFd(AT_FDCWD), name(path) {
  const size_t slash = path.rfind('/');
  if (!tooLongToName(path) || slash == std::string::npos || slash == 0) return;
  Fd top(path[0] == '/' ? ::open("/", kDirFlags) : ::open(".", kDirFlags));
  int err = 0;
  if (top.valid())
    holder = openByElements(top.get(), path.substr(0, slash), kDirFlags & ~O_NOFOLLOW, err);
  if (!holder.valid()) return;
  dirFd = holder.get();
  name = path.substr(slash + 1);
}

Error makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return failure("mkdir", path);
  return Error::success();
}

Error changeMode(const std::string& path, mode_t bits) {
  if (::chmod(path.c_str(), bits) != 0) return failure("chmod", path);
  return Error::success();
}

mode_t fileCreationMask() {
  // The only way to read the mask is to set it; nothing else runs meanwhile
  // that creates files on another thread.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// ---- Removing ----

Error removeEntry(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return failure("remove", path);
  return Error::success();
}

Error removeEntryAt(int dirFd, const char* name, std::string_view shown) {
  if (::unlinkat(dirFd, name, 0) != 0) return failure("remove", shown);
  return Error::success();
}

Error removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Error::success() : failure("lstat", path);
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW: a directory swapped for a link meanwhile is not emptied
    // through it; the link alone is removed below.
    Fd fd(::open(path.c_str(), kDirFlags));
    if (fd.valid()) {
      std::vector<DirEntry> entries;
      TRY(listDirectory(std::move(fd), path, ListKinds::all, entries));
      for (const DirEntry& e : entries) TRY(removeAll(entryPath(path, e.name)));
    } else if (errno != ELOOP && errno != ENOTDIR) {
      return failure("open", path);
    }
  }
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return failure("remove", path);
  return Error::success();
}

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

// ---- Paths of the process ----

Result<std::string> systemCurrentDir() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return failure("getcwd", ".");
  return std::string(cwd.get());
}

Result<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return failure("realpath", path);
  return std::string(real.get());
}

// ---- This machine ----

std::optional<std::string> systemHostName() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return std::nullopt;
  name[sizeof name - 1] = '\0';  // a name cut short need not end in one
  return std::string(name);
}

std::optional<std::string> machineName() {
  struct utsname names;
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.machine);
}

std::optional<std::string> realUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    return std::string(found->pw_name);
  }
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

// ---- The signals that end a command ----

namespace {

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler may only make async-signal-safe calls, so the names live
// ready in static buffers: a temporary file, its note, and the note of the
// work it serves.
constexpr int kArmedAtMost = 3;
char armedPaths[kArmedAtMost][PATH_MAX];
volatile sig_atomic_t armed[kArmedAtMost] = {};

constexpr int kDirsAtMost = 4;
char armedDirs[kDirsAtMost][PATH_MAX];
volatile sig_atomic_t armedDirCount = 0;

void removeArmedAndDie(int sig) {
  for (int i = 0; i < kArmedAtMost; ++i) {
    if (armed[i] != 0) ::unlink(armedPaths[i]);
  }
  for (int i = 0; i < armedDirCount; ++i) {
    if (::rmdir(armedDirs[i]) != 0) break;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered once the handler returns
}

sigset_t endingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

// Installs the handler once, for the signals that are not ignored.
void catchEndingSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int sig : kEndingSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = removeArmedAndDie;
    act.sa_mask = endingSet();
    ::sigaction(sig, &act, nullptr);
  }
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld() {
  const sigset_t ending = endingSet();
  ::pthread_sigmask(SIG_BLOCK, &ending, &old_);
}

EndingSignalsHeld::~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void armRemovalOnSignal(const std::string& path) {
  catchEndingSignals();
  if (path.size() >= sizeof armedPaths[0]) return;
  for (int i = 0; i < kArmedAtMost; ++i) {
    if (armed[i] != 0) continue;
    std::memcpy(armedPaths[i], path.c_str(), path.size() + 1);
    armed[i] = 1;
    return;
  }
}

void disarmRemovalOnSignal(const std::string& path) {
  for (int i = 0; i < kArmedAtMost; ++i) {
    if (armed[i] != 0 && path == armedPaths[i]) armed[i] = 0;
  }
}

void disarmRemovalOnSignal() {
  for (int i = 0; i < kArmedAtMost; ++i) armed[i] = 0;
}

void removeEmptyDirectoriesOnSignal(const std::vector<std::string>& dirs) {
  catchEndingSignals();
  armedDirCount = 0;
  int n = 0;
  for (const std::string& dir : dirs) {
    if (n == kDirsAtMost || dir.size() >= sizeof armedDirs[0]) break;
    std::memcpy(armedDirs[n], dir.c_str(), dir.size() + 1);
    ++n;
  }
  armedDirCount = n;
}

// ---- The machine ----

#ifndef __APPLE__
namespace {

// The first line of a small file, without its line feed; "" where it cannot
// be read.
std::string firstLineOf(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return "";
  std::string line(buf, static_cast<size_t>(n));
  return line.substr(0, line.find('\n'));
}

}  // namespace
#endif

std::string machineIdentity() {
#ifdef __APPLE__
  uuid_t id;
  const struct timespec wait = {1, 0};
  if (::gethostuuid(id, &wait) == 0) {
    uuid_string_t text;
    uuid_unparse(id, text);
    return std::string("uuid:") + text;
  }
#else
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    const std::string id = firstLineOf(path);
    if (!id.empty()) return "id:" + id;
  }
#endif
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    return std::string("host:") + host;
  }
  return "";
}

// ---- Threads ----

struct Thread::Start {
  pthread_t id;
  std::function<void()> body;
};

namespace {

void* runThread(void* arg) {
  static_cast<std::function<void()>*>(arg)->operator()();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : start_(std::move(other.start_)), running_(std::exchange(other.running_, false)) {}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!running_) return;
  running_ = false;
  ::pthread_join(start_->id, nullptr);
}

Result<Thread> startThread(size_t stackBytes, std::function<void()> body) {
  Thread thread;
  thread.start_ = std::make_unique<Thread::Start>();
  thread.start_->body = std::move(body);
  pthread_attr_t attr;
  if (const int err = ::pthread_attr_init(&attr); err != 0) {
    return Error("cannot start a thread: " + describeErrno(err));
  }
  // A size the system refuses (below its minimum) keeps its default.
  (void)::pthread_attr_setstacksize(&attr,
                                    std::max(stackBytes, static_cast<size_t>(PTHREAD_STACK_MIN)));
  int err;
  {
    // The new thread starts with the mask of this one.
    const EndingSignalsHeld held;
    err = ::pthread_create(&thread.start_->id, &attr, runThread, &thread.start_->body);
  }
  ::pthread_attr_destroy(&attr);
  if (err != 0) return Error("cannot start a thread: " + describeErrno(err));
  thread.running_ = true;
  return thread;
}

size_t usableProcessors() {
  size_t cpus = std::thread::hardware_concurrency();
#if defined(DRELK_LINUX_CALLS)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
#endif
  return std::max<size_t>(cpus, 1);
}

std::optional<std::uint64_t> descriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

// The bytes of address space mapped now, where the system tells; 0 where
// it does not.
std::uint64_t addressSpaceInUse() {
#if defined(DRELK_LINUX_CALLS)
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  const int read = std::fscanf(statm, "%lu", &pages);
  std::fclose(statm);
  if (read != 1) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
#else
  return 0;
#endif
}

}  // namespace

std::optional<std::uint64_t> addressSpaceLeft() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::uint64_t total = limit.rlim_cur;
  const std::uint64_t used = addressSpaceInUse();
  return used < total ? total - used : 0;
}

std::optional<long> threadBlockReads() {
#if defined(RUSAGE_THREAD) && defined(DRELK_LINUX_CALLS)
  struct rusage usage;
  if (::getrusage(RUSAGE_THREAD, &usage) == 0) return usage.ru_inblock;
#endif
  return std::nullopt;
}

}  // namespace drelk
