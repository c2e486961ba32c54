// Directories: listing, opening, climbing, making and removing them.
#include "util_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#if defined(DRELK_LINUX_CALLS) && defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define DRELK_HAVE_OPENAT2 1
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace drelk {

// ---- Directories ----

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

Error mayWriteIn(const std::string& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return failure("access", dir);
  }
  return Error::success();
}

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

}  // namespace drelk
