#include "ops.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#ifdef __linux__
#include <sched.h>
#include <sys/syscall.h>
#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define DRELK_HAVE_OPENAT2 1
#endif
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "config.h"
#include "path.h"

namespace drelk {
namespace {

// ---- Small file-system helpers ----

// Reads the content of the link name relative to dirFd into out; returns
// the errno of the failure, or 0.
int readLinkAt(int dirFd, const char* name, std::string& out) {
  char buf[512];
  ssize_t n = ::readlinkat(dirFd, name, buf, sizeof buf);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.assign(buf, static_cast<size_t>(n));
    return 0;
  }
  // A result that fills the buffer may have been cut short.
  for (size_t size = 2 * sizeof buf;; size *= 2) {
    out.resize(size);
    n = ::readlinkat(dirFd, name, &out[0], size);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < size) {
      out.resize(static_cast<size_t>(n));
      return 0;
    }
  }
}


Error removeEntry(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return Error::fromErrno("remove", path, errno);
  return Error::success();
}

// ---- The walk ----

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The prefix a child's name is appended to, so that the result is
// join(dir, name) for a clean dir without cleaning again.
std::string childPrefix(const std::string& cleanDir) {
  if (cleanDir == ".") return "";
  if (cleanDir == "/") return "/";
  return cleanDir + "/";
}

// rel joined to name, rel being "" for the top directory.
void setChildRel(std::string& out, const std::string& rel, const std::string& name) {
  out.assign(rel);
  if (!out.empty()) out += '/';
  out += name;
}

// Whether the system refuses path whole as too long.
bool tooLongToName(const std::string& path) { return path.size() >= PATH_MAX; }

// Opens the directory at rel below topFd one element at a time, each from
// the last, with flags: no length limit, and one descriptor besides topFd
// held at a time (two while the next opens). Empty elements are skipped.
// Invalid, with errno set, on failure.
Fd openDirByElements(int topFd, const std::string& rel, int flags) {
  Fd dir;
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end > start) {
      const std::string element = rel.substr(start, end - start);
      Fd next(::openat(dir.valid() ? dir.get() : topFd, element.c_str(), flags));
      if (!next.valid()) {
        const int err = errno;
        dir = Fd();
        errno = err;
        return Fd();
      }
      dir = std::move(next);
    }
    start = end + 1;
  }
  if (!dir.valid()) return Fd(::fcntl(topFd, F_DUPFD_CLOEXEC, 0));  // rel names topFd itself
  return dir;
}

// openDirBelow for a rel the system takes whole.
Fd openDirWhole(int topFd, const std::string& rel) {
#if defined(DRELK_HAVE_OPENAT2)
  // A kernel or sandbox without openat2 says so once; then openat serves.
  static std::atomic<bool> noOpenat2{false};
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned>(kDirFlags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, topFd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
    if (errno != ENOSYS && errno != EPERM) return Fd();
  }
#elif defined(O_NOFOLLOW_ANY)
  return Fd(::openat(topFd, rel.c_str(), kDirFlags | O_NOFOLLOW_ANY));
#endif
  return Fd(::openat(topFd, rel.c_str(), kDirFlags));
}

// Opens the directory at rel below the directory open at topFd without
// following a symbolic link: a directory replaced by a link since it was
// listed is refused rather than entered, wherever the link stands along rel
// where the system can tell (openat2 on Linux, O_NOFOLLOW_ANY on macOS), at
// rel's last element elsewhere. A rel too long to name whole is reached
// element by element, each refused when it is a link. Invalid, with errno
// set, on failure.
Fd openDirBelow(int topFd, const std::string& rel) {
  if (!tooLongToName(rel)) {
    Fd dir = openDirWhole(topFd, rel);
    if (dir.valid() || errno != ENAMETOOLONG) return dir;
  }
  return openDirByElements(topFd, rel, kDirFlags);
}

// Where the *at calls reach the entry at path: path itself while the system
// takes it whole, else its last element in its directory, opened element by
// element (links along the path followed, as the whole path would follow
// them). Where that directory cannot be opened, path itself stays, and the
// calls fail as they would have.
struct EntryPlace {
  explicit EntryPlace(const std::string& path) : name(path) {
    const size_t slash = path.rfind('/');
    if (!tooLongToName(path) || slash == std::string::npos || slash == 0) return;
    Fd top(path[0] == '/' ? ::open("/", kDirFlags) : ::open(".", kDirFlags));
    if (top.valid()) holder = openDirByElements(top.get(), path.substr(0, slash), kDirFlags & ~O_NOFOLLOW);
    if (!holder.valid()) return;
    dirFd = holder.get();
    name = path.substr(slash + 1);
  }

  Fd holder;
  int dirFd = AT_FDCWD;
  std::string name;
};

// A second descriptor of the open directory fd, for a listing to consume.
Fd reopenDir(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The walk keeps the root open and nothing else: every directory below it is
// opened by its path relative to the root, listed and closed before its
// entries are visited, so depth costs no descriptors. Entries whose paths
// from the root are too long to name are handed over relative to their own
// directory instead.
class Walker {
 public:
  explicit Walker(const Visitor& visit) : visit_(visit) {}

  Error run(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      Error err = Error::fromErrno("lstat", root, errno);
      return answerError(WalkEntry{root, AT_FDCWD, root.c_str(), EntryType::other, nullptr}, err);
    }
    const WalkEntry entry{root, AT_FDCWD, root.c_str(), typeOfMode(st.st_mode), nullptr};
    Result<WalkStep> answer = visit_(entry);
    if (!answer.ok()) return answer.error();
    if (entry.type != EntryType::directory || *answer == WalkStep::skip) return Error::success();
    root_ = Fd(::open(root.c_str(), kDirFlags));
    Fd dir = root_.valid() ? reopenDir(root_.get()) : Fd();
    if (!dir.valid()) return answerError(entry, Error::fromErrno("open", root, errno));
    return enter(entry, std::move(dir), clean(root), "");
  }

 private:
  // Hands the visitor a failure about entry; its error answer is the result.
  Error answerError(const WalkEntry& entry, const Error& err) {
    WalkEntry failed{entry.path, entry.dirFd, entry.name, entry.type, &err};
    Result<WalkStep> answer = visit_(failed);
    return answer.ok() ? Error::success() : answer.error();
  }

  // entry.path is clean below the root; rel is it relative to the root.
  // parent, where open, is closed before a directory is entered.
  Error visitEntry(const WalkEntry& entry, const std::string& rel, Fd& parent) {
    Result<WalkStep> answer = visit_(entry);
    if (!answer.ok()) return answer.error();
    if (entry.type != EntryType::directory || *answer == WalkStep::skip) return Error::success();
    parent = Fd();
    Fd dir = openDirBelow(root_.get(), rel);
    if (!dir.valid()) return answerError(entry, Error::fromErrno("open", entry.path, errno));
    return enter(entry, std::move(dir), entry.path, rel);
  }

  Error enter(const WalkEntry& dirEntry, Fd dir, const std::string& cleanPath,
              const std::string& rel) {
    std::vector<DirEntry> entries;
    Error listed = listDirectory(std::move(dir), dirEntry.path, ListKinds::all, entries);
    if (!listed.ok()) return answerError(dirEntry, listed);
    // One buffer per directory: each child's path replaces the last one's name.
    std::string child = childPrefix(cleanPath);
    const size_t base = child.size();
    std::string childRel;
    // The directory itself, for the children whose paths from the root are
    // too long to name; opened again after each sub-directory, so that
    // depth costs no descriptors.
    Fd here;
    for (const DirEntry& e : entries) {
      child.resize(base);
      child += e.name;
      setChildRel(childRel, rel, e.name);
      WalkEntry entry{child, root_.get(), childRel.c_str(), e.type, nullptr};
      if (tooLongToName(childRel)) {
        if (!here.valid()) here = openDirBelow(root_.get(), rel);
        if (!here.valid()) return answerError(dirEntry, Error::fromErrno("open", dirEntry.path, errno));
        entry.dirFd = here.get();
        entry.name = e.name.c_str();
      }
      TRY(visitEntry(entry, childRel, here));
    }
    return Error::success();
  }

  const Visitor& visit_;
  Fd root_;
};

// ---- Linking ----

// linkFile without making sure of dst's directory first. Reading the link
// first examines the place and answers a re-apply in one call; only its
// unusual failures need the lstat that names them properly. Returns whether
// a new link was made through created.
Error placeLink(const std::string& src, const std::string& dst, bool* created = nullptr) {
  std::string content;
  const int err = readLinkAt(AT_FDCWD, dst.c_str(), content);
  if (err == 0) {
    if (content == src) return Error::success();
    return Error("conflict at " + dst + " (points to " + content + ")");
  }
  if (err == EINVAL) return Error("conflict at " + dst + " (exists and is not a symlink)");
  if (err != ENOENT) {
    struct stat st;
    if (::lstat(dst.c_str(), &st) != 0) return Error::fromErrno("lstat", dst, errno);
    return Error::fromErrno("readlink", dst, err);
  }
  if (::symlink(src.c_str(), dst.c_str()) != 0) {
    return Error::fromErrno("symlink", src, dst, errno);
  }
  if (created != nullptr) *created = true;
  return Error::success();
}

// A target root inside the files directory would grow inside the walk of
// it: every directory linked is walked again, without end.
Error refuseTargetInsideFiles(const std::string& filesDir, const std::string& targetRoot) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  TRY_ASSIGN(std::string targetAbs, absPath(targetRoot));
  if (liesWithin(targetAbs, filesAbs)) {
    return Error("target root " + targetRoot + " lies inside " + filesDir);
  }
  return Error::success();
}

// ---- Copying ----

Error notRegular(const std::string& path) { return Error(path + " is not a regular file"); }

Error copyBytes(int from, const std::string& src, int to, const std::string& dst) {
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", src, errno);
    }
    if (n == 0) return Error::success();
    TRY(writeAll(to, std::string_view(buffer.get(), static_cast<size_t>(n)), dst));
  }
}

// Callers delete the repository file right after a copy succeeds, so the
// copy must be on disk, and a late write error seen at close must count.
Error finishCopy(Fd& to, const std::string& dst) {
  if (const int err = syncToDisk(to.get()); err != 0 && err != EINVAL) {
    // EINVAL: a destination that cannot be synchronised at all (a device).
    to.close();
    return Error::fromErrno("fsync", dst, err);
  }
  if (int err = to.close(); err != 0) return Error::fromErrno("close", dst, err);
  return Error::success();
}

// Opens src to be copied, with its status in st: only a regular file has
// bytes to copy. O_NONBLOCK keeps a named pipe from holding the open up;
// regular files ignore the flag.
Result<Fd> openCopySource(const std::string& src, struct stat& st) {
  Fd from(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!from.valid()) return Error::fromErrno("open", src, errno);
  if (::fstat(from.get(), &st) != 0) return Error::fromErrno("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(src);
  return from;
}

// Copies the bytes of from (src) into to, then syncs and closes to. Failures
// name the destination as shown, the place the copy is meant for.
Error copyInto(const Fd& from, const std::string& src, Fd& to, const std::string& shown) {
  TRY(copyBytes(from.get(), src, to.get(), shown));
  return finishCopy(to, shown);
}

// ---- The temporary copy and the signals that end a restore ----
//
// An interrupt (SIGINT, SIGTERM or SIGHUP) while a copy is made beside a link
// would leave the temporary copy behind. The handler removes it, then lets
// the signal end the process as it would have. It may only make
// async-signal-safe calls, so the name lives ready in a static buffer.

char tempCopyPath[PATH_MAX];
volatile sig_atomic_t tempCopyArmed = 0;
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removeTempCopyAndDie(int sig) {
  if (tempCopyArmed != 0) ::unlink(tempCopyPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered once the handler returns
}

// Installs the handler once, for the signals that are not ignored: an
// ignored one (as under nohup) stays ignored.
void catchEndingSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int sig : kEndingSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = removeTempCopyAndDie;
    sigemptyset(&act.sa_mask);
    for (const int other : kEndingSignals) sigaddset(&act.sa_mask, other);
    ::sigaction(sig, &act, nullptr);
  }
}

// The temporary copy that a signal removes while the guard lives: only a
// file this process has just made, known to the handler from the moment it
// exists (the signals are held meanwhile).
class TempCopyGuard {
 public:
  TempCopyGuard() { catchEndingSignals(); }
  ~TempCopyGuard() { tempCopyArmed = 0; }
  TempCopyGuard(const TempCopyGuard&) = delete;
  TempCopyGuard& operator=(const TempCopyGuard&) = delete;

  // createBeside, with the ending signals held until the new file is known
  // to the handler: one that comes meanwhile removes it once let through.
  Result<Fd> create(const std::string& beside, mode_t mode, std::string& name) {
    const EndingSignalsHeld held;
    Result<Fd> fd = createBeside(beside, mode, name);
    // A name too long for the buffer cannot be removed: it is left behind.
    if (fd.ok() && name.size() < sizeof tempCopyPath) {
      std::memcpy(tempCopyPath, name.c_str(), name.size() + 1);
      tempCopyArmed = 1;
    }
    return fd;
  }

  // Holds the ending signals for this thread while it lives: one that comes
  // meanwhile is delivered once it ends.
  class EndingSignalsHeld {
   public:
    EndingSignalsHeld() {
      sigset_t ending;
      sigemptyset(&ending);
      for (const int sig : kEndingSignals) sigaddset(&ending, sig);
      ::pthread_sigmask(SIG_BLOCK, &ending, &old_);
    }
    ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

   private:
    sigset_t old_;
  };
};

// The link a place held when it was examined.
struct ExaminedLink {
  EntryIdentity identity;
  std::string content;
};

// Whether path is still the link examined: the same entry, with the same
// content. An entry that is gone is not.
Result<bool> isExaminedLink(const std::string& path, const ExaminedLink& examined) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Error::fromErrno("lstat", path, errno);
  }
  if (!(identityOf(st) == examined.identity)) return false;
  TRY_ASSIGN(std::string content, readLink(path));
  return content == examined.content;
}

// The renames the system offers beyond a plain one.
enum class RenameMode {
  noReplace,  // fails with EEXIST instead of replacing the new name
  exchange,   // swaps the two names in one step
};

// The system's rename in mode; ENOSYS where this build knows of none.
int systemRename(const char* oldPath, const char* newPath, RenameMode mode) {
#if defined(__linux__) && defined(__GLIBC__) && defined(RENAME_NOREPLACE) && \
    defined(RENAME_EXCHANGE) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  const unsigned flags = mode == RenameMode::noReplace ? RENAME_NOREPLACE : RENAME_EXCHANGE;
  return ::renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, flags);
#elif defined(__linux__) && defined(SYS_renameat2)
  // A C library without the wrapper: the kernel call itself, with the
  // kernel's RENAME_NOREPLACE (1) and RENAME_EXCHANGE (2).
  const unsigned flags = mode == RenameMode::noReplace ? 1 : 2;
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, oldPath, AT_FDCWD, newPath, flags));
#elif defined(__APPLE__)
  return ::renamex_np(oldPath, newPath, mode == RenameMode::noReplace ? RENAME_EXCL : RENAME_SWAP);
#else
  (void)oldPath;
  (void)newPath;
  (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

Error changedSinceExamined(const std::string& place) {
  return Error(place + " has changed since it was examined; refusing to replace it");
}

// Where no swap exists: place is checked right before a plain rename.
Error renameOntoExamined(const std::string& tmp, const std::string& place,
                         const ExaminedLink& examined) {
  TRY_ASSIGN(bool same, isExaminedLink(place, examined));
  if (!same) return changedSinceExamined(place);
  if (::rename(tmp.c_str(), place.c_str()) != 0) return Error::fromErrno("rename", tmp, place, errno);
  return Error::success();
}

// Puts the filled copy tmp at place while place is still the link examined,
// and removes tmp whenever it still holds the copy. The names are swapped,
// so that the check of what stood at place comes after it left: the old
// link is then deleted, or anything else swapped back. The ending signals
// are held throughout: for a moment tmp names what stood at place, which a
// signal must not remove.
Error swapIntoPlace(const std::string& tmp, const std::string& place, const ExaminedLink& examined) {
  const TempCopyGuard::EndingSignalsHeld held;
  if (systemRename(tmp.c_str(), place.c_str(), RenameMode::exchange) != 0) {
    const int err = errno;
    // ENOENT: place is gone, which renameOntoExamined finds.
    Error moved = err == ENOENT || err == ENOSYS || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP
                      ? renameOntoExamined(tmp, place, examined)
                      : Error::fromErrno("rename", tmp, place, err);
    if (!moved.ok()) ::unlink(tmp.c_str());
    return moved;
  }
  // tmp no longer names the copy: a signal once let through must leave it.
  tempCopyArmed = 0;
  Result<bool> same = isExaminedLink(tmp, examined);
  if (same.ok() && *same) {
    // The old link: the copy stands at place.
    if (::unlink(tmp.c_str()) != 0) return Error::fromErrno("unlink", tmp, errno);
    return Error::success();
  }
  // What came back is not ours to replace: it returns to its place.
  if (systemRename(tmp.c_str(), place.c_str(), RenameMode::exchange) != 0) {
    // It stays at tmp, the copy at place: nothing is removed, and the user
    // is told where it is.
    return Error(place + " has changed since it was examined and could not be put back; it is at " +
                 tmp);
  }
  ::unlink(tmp.c_str());
  return same.ok() ? changedSinceExamined(place) : same.error();
}

// Puts a copy of src where the link at linkPath is, in one step: the copy
// is made beside the link and swapped into place while linkPath is still
// the link examined (swapIntoPlace). A copy that fails part-way leaves the
// link as it was, so nothing looks restored that is not, and the
// repository file is never deleted behind a partial copy.
Error replaceLinkWithCopy(const std::string& src, const std::string& linkPath,
                          const ExaminedLink& examined) {
  struct stat st;
  TRY_ASSIGN(Fd from, openCopySource(src, st));
  {
    TempCopyGuard guard;
    std::string tmp;
    TRY_ASSIGN(Fd to, guard.create(linkPath, st.st_mode & 07777, tmp));
    if (Error filled = copyInto(from, src, to, linkPath); !filled.ok()) {
      ::unlink(tmp.c_str());
      return filled;
    }
    TRY(swapIntoPlace(tmp, linkPath, examined));
  }
  // The repository file is deleted next: the new name must be durable.
  return syncDirectory(dirName(linkPath));
}

// ---- Stale links ----

// The repository whose package owns the files directory filesAbs, which is
// always <repository>/<package>/files.
std::string repoOfFiles(const std::string& filesAbs) { return dirName(dirName(filesAbs)); }

// Below the target root, what the search passes over with the failure err:
// an entry that vanished while the search was under way, and one that the
// system refuses to show for lack of permission (a directory it will not
// open or read, an entry of a directory it will not search), since a link
// there cannot be ours to examine or remove.
bool passedOverBelowRoot(int err) { return err == ENOENT || err == EACCES || err == EPERM; }

// Only the target root itself must be there and readable.
bool passedOverBelow(int err, const std::string& path, const std::string& root) {
  return passedOverBelowRoot(err) && path != root;
}

Result<WalkStep> examineForStale(const WalkEntry& entry, const std::string& filesAbs,
                                 const std::string& targetRoot, std::vector<std::string>& stale) {
  if (entry.error != nullptr) {
    if (passedOverBelow(entry.error->errnum(), entry.path, targetRoot)) return WalkStep::skip;
    return *entry.error;
  }
  // The listing's kind is trusted: only links need a closer look.
  if (entry.type != EntryType::symlink) return WalkStep::proceed;
  struct stat st;
  if (::fstatat(entry.dirFd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (passedOverBelow(errno, entry.path, targetRoot)) return WalkStep::proceed;
    return Error::fromErrno("lstat", entry.path, errno);
  }
  if (!S_ISLNK(st.st_mode)) return WalkStep::proceed;
  std::string content;
  if (int err = readLinkAt(entry.dirFd, entry.name, content); err != 0) {
    if (passedOverBelow(err, entry.path, targetRoot)) return WalkStep::proceed;
    return Error::fromErrno("readlink", entry.path, err);
  }
  const std::string dest = linkDestination(entry.path, content);
  if (!ownsLink(filesAbs, dest)) return WalkStep::proceed;
  if (isStaleLink(entry.path, dest, repoOfFiles(filesAbs))) stale.push_back(entry.path);
  return WalkStep::proceed;
}

// Removes a stale link, reporting it. Time passes between the search and
// the removal (a question may wait for as long as the user takes): whatever
// stands at the place now and is not a stale link is the user's, and stays.
// A place that is gone fails the removal.
Error pruneLink(const std::string& path, const std::string& repoAbs) {
  std::string content;
  const EntryPlace place(path);
  const bool stale = readLinkAt(place.dirFd, place.name.c_str(), content) == 0 &&
                     isStaleLink(path, linkDestination(path, content), repoAbs);
  struct stat st;
  if (!stale && ::fstatat(place.dirFd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return writeOut("skipped " + path + ": no longer a stale link\n");
  }
  if (!place.holder.valid()) {
    TRY(removeEntry(path));
  } else if (::unlinkat(place.dirFd, place.name.c_str(), 0) != 0) {
    return Error::fromErrno("remove", path, errno);
  }
  return writeOut("removed " + path + "\n");
}

const char kPromptWithUnlink[] = "action [p=prune, u=unlink, i=ignore]: ";
const char kPromptWithoutUnlink[] = "action [p=prune, i=ignore]: ";

// Carries out one answer of the stale-link dialogue.
Error actOnChoice(const std::string& choice, const std::string& path, bool canUnlink,
                  const std::string& repo) {
  if (choice.empty() || choice == "i") return Error::success();
  if (choice == "p") return pruneLink(path, repo);
  if (choice == "u" && canUnlink) return unlinkStale(path, repo);
  return writeOut("invalid choice; skipping\n");
}

// ---- Restoring ----

bool sameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A place in the target that is the repository entry itself, reached through
// a link among its parents, holds no copy: deleting the repository entry
// afterwards would lose the file, so the restore stops here instead.
Error refuseRepositoryItself(const struct stat& target, const struct stat& source,
                             const std::string& sourcePath, const std::string& targetPath) {
  if (sameEntry(target, source)) {
    return Error("cannot restore " + targetPath + ": it is the repository file " + sourcePath);
  }
  return Error::success();
}

// The directory holding the entry at path, as the system resolves it: the
// text before the last "/", never cleaned, since ".." after a link leads
// elsewhere than the cleaned text says.
std::string holdingDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the link at linkPath, holding content, leads link by link to the
// entry source describes: the repository entry itself, spelled through
// another path to it (a repository or a home reached through a link). Each
// step is examined as the system resolves it, and the chain stops at the
// first entry that is not a link, so a link that merely ends at the same
// file as a repository link does is not taken for that link.
bool leadsTo(const std::string& linkPath, std::string content, const struct stat& source) {
  std::string at = linkPath;
  for (int step = 0; step < 40; ++step) {  // the system's own limit of links in a path
    at = !content.empty() && content[0] == '/' ? content : holdingDirectory(at) + "/" + content;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (sameEntry(st, source)) return true;
    if (!S_ISLNK(st.st_mode) || readLinkAt(AT_FDCWD, at.c_str(), content) != 0) return false;
  }
  return false;
}

// Whether a directory element of rel below filesDir is not a real directory:
// through a link there the path would lead out of the files directory, and
// the deletion that follows a restore would reach what the link points at.
bool crossesLink(const std::string& filesDir, const std::string& rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    struct stat st;
    const std::string dir = join(filesDir, rel.substr(0, slash));
    if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

// The permission bits a directory made for the files-tree directory name
// (relative to dirFd, followed) gets: its own, with the owner always able to
// read, search and link into it. A directory that cannot be examined gets
// 0755; the walk reports why it cannot.
mode_t directoryBits(int dirFd, const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return 0755;
  return (st.st_mode & 0777) | S_IRWXU;
}

// ensureDir for the place of the files-tree directory name (relative to
// dirFd): a missing place is made with that directory's bits (the umask
// applies), so that a private directory stays private. Missing parents
// above the place, which match no directory of the files tree, get 0755.
Error ensureDirLike(const std::string& path, int dirFd, const char* name) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::success();
    return Error(path + " exists and is not a directory");
  }
  if (errno != ENOENT) return Error::fromErrno("lstat", path, errno);
  const mode_t bits = directoryBits(dirFd, name);
  if (::mkdir(path.c_str(), bits) == 0) return Error::success();
  if (errno == ENOENT) {
    TRY(mkdirAll(dirName(path)));
    if (::mkdir(path.c_str(), bits) == 0) return Error::success();
  }
  // Names the failure the usual way, or finds the place made meanwhile.
  return mkdirAll(path);
}

// Restores the non-directories of the walk of root; the root is entered.
Error restoreWalk(const std::string& root, const std::string& filesDir,
                  const std::string& targetRoot, const std::string& filesAbs, DryRun dryRun) {
  return walk(root, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.path == root || entry.type == EntryType::directory) return WalkStep::proceed;
    TRY_ASSIGN(std::string rel, relPath(filesDir, entry.path));
    TRY(restoreOne(entry.path, join(targetRoot, rel), filesAbs, dryRun));
    return WalkStep::proceed;
  });
}

}  // namespace

Error walk(const std::string& root, const Visitor& visit) { return Walker(visit).run(root); }

// ---- Linking a package ----

Error applyPackage(const std::string& filesDir, const std::string& targetRoot,
                   const packageConfig& cfg, LinkReport* report) {
  TRY(refuseTargetInsideFiles(filesDir, targetRoot));
  TRY(ensureDirLike(targetRoot, AT_FDCWD, filesDir.c_str()));
  return walk(filesDir, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.path == filesDir) return WalkStep::proceed;
    TRY_ASSIGN(std::string rel, relPath(filesDir, entry.path));
    const bool isDir = entry.type == EntryType::directory;
    if (shouldIgnorePath(rel, &cfg)) return isDir ? WalkStep::skip : WalkStep::proceed;
    const std::string targetPath = join(targetRoot, rel);
    if (isDir) {
      TRY(ensureDirLike(targetPath, entry.dirFd, entry.name));
      return WalkStep::proceed;
    }
    TRY_ASSIGN(std::string srcAbs, absPath(entry.path));
    // The walk has just ensured targetPath's directory.
    bool created = false;
    TRY(placeLink(srcAbs, targetPath, &created));
    if (created && entry.type == EntryType::symlink && report != nullptr) {
      report->linkedToSymlink = true;
    }
    return WalkStep::proceed;
  });
}

Error ensureDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::fromErrno("lstat", path, errno);
    // Below a directory that exists (as in a walk) one mkdir is enough;
    // anything else takes the long way, parents and all.
    if (::mkdir(path.c_str(), 0755) == 0) return Error::success();
    return mkdirAll(path);
  }
  if (S_ISDIR(st.st_mode)) return Error::success();
  return Error(path + " exists and is not a directory");
}

Error linkFile(const std::string& src, const std::string& dst) {
  TRY(mkdirAll(dirName(dst)));
  return placeLink(src, dst);
}

Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::success();
    return Error::fromErrno("mkdir", dir, ENOTDIR);
  }
  // The parent is the text before the last element, trailing "/" aside.
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && dir[start - 1] != '/') --start;
  if (start > 1) TRY(mkdirAll(dir.substr(0, start - 1)));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; that is as good.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error::success();
    return Error::fromErrno("mkdir", dir, err);
  }
  return Error::success();
}

Error copyFile(const std::string& src, const std::string& dst) {
  TRY(mkdirAll(dirName(dst)));
  struct stat st;
  TRY_ASSIGN(Fd from, openCopySource(src, st));
  Fd to(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!to.valid()) return Error::fromErrno("open", dst, errno);
  return copyInto(from, src, to, dst);
}

Result<std::string> readLink(const std::string& path) {
  std::string content;
  int err = readLinkAt(AT_FDCWD, path.c_str(), content);
  if (err != 0) return Error::fromErrno("readlink", path, err);
  return content;
}

std::string linkDestination(const std::string& linkPath, const std::string& content) {
  if (content.empty() || content[0] != '/') return join(dirName(linkPath), content);
  return clean(content);
}

bool ownsLink(const std::string& filesAbs, const std::string& destination) {
  return liesWithin(destination, filesAbs);
}

bool isStaleLink(const std::string& path, const std::string& destination,
                 const std::string& repoAbs) {
  std::string content;
  const EntryPlace place(path);
  if (readLinkAt(place.dirFd, place.name.c_str(), content) != 0) return false;
  if (linkDestination(path, content) != destination) return false;
  // Only a missing destination is stale; any other failure leaves it be.
  struct stat st;
  if (::stat(destination.c_str(), &st) == 0 || errno != ENOENT) return false;
  // A link inside a package's files directory is one of that package's
  // files, whatever it points at: pruning it would delete part of the
  // repository, which lies below a target root whenever ~/.dotfiles does.
  Result<std::string> abs = absPath(path);
  return !(abs.ok() && packageFileOf(repoAbs, *abs));
}

// ---- Stale-link detection ----

Visitor staleLinkVisitor(const std::string& filesAbs, const std::string& targetRoot,
                         std::vector<std::string>& stale) {
  return [filesAbs, targetRoot, &stale](const WalkEntry& entry) {
    return examineForStale(entry, filesAbs, targetRoot, stale);
  };
}

Result<std::vector<std::string>> findStaleLinks(const std::string& filesDir,
                                                const std::string& targetRoot) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  std::vector<std::string> stale;
  TRY(walk(targetRoot, staleLinkVisitor(filesAbs, targetRoot, stale)));
  return stale;
}

// ---- One walk per target root ----

namespace {

// Whether path a comes before path b in walk order: element by element, in
// byte order, so that a directory's sub-tree comes before its next sibling
// ("a/b" before "a-b", though "-" sorts before "/").
bool walkOrderLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned x = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]);
    const unsigned y = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Puts links in walk order. With "/" made the lowest byte (no path holds a
// NUL), the byte order of the paths is walk order, and compares many times
// faster than walkOrderLess on paths that share long beginnings.
void sortInWalkOrder(std::vector<TargetLinks::Link>& links) {
  for (TargetLinks::Link& link : links) std::replace(link.path.begin(), link.path.end(), '/', '\0');
  std::sort(links.begin(), links.end(),
            [](const TargetLinks::Link& a, const TargetLinks::Link& b) { return a.path < b.path; });
  for (TargetLinks::Link& link : links) std::replace(link.path.begin(), link.path.end(), '\0', '/');
}

// The processors this process may run on.
size_t usableProcessors() {
  size_t cpus = std::thread::hardware_concurrency();
#ifdef __linux__
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
#endif
  return std::max<size_t>(cpus, 1);
}

// The threads of a scan. While listings come from memory, one per processor:
// more only contend (on a million-entry home, 30 threads on 15 processors
// took 10% longer than 15). Once listings wait for the disk, up to six per
// processor: a thread waiting for the disk leaves its processor idle, and
// more requests in flight keep the disk busy (there 60 threads took 25% less
// time than 15, and 96 another 4% less; 128 gained nothing more).
struct PoolSize {
  size_t first;
  size_t most;
};

// A scan thread holds two descriptors at most: a directory being reached
// element by element, or one listed and the one its links are read in.
constexpr rlim_t kDescriptorsPerThread = 2;

// The threads whose descriptors fit within the process's soft limit, after
// a reserve for its own (standard streams, the root, the lock, what the
// scripts left open); at least one.
size_t threadsWithinDescriptorLimit(size_t most) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  const rlim_t reserve = std::max<rlim_t>(16, limit.rlim_cur / 4);
  if (limit.rlim_cur < reserve + 2 * kDescriptorsPerThread) return 1;
  const rlim_t threads = (limit.rlim_cur - reserve) / kDescriptorsPerThread;
  return static_cast<size_t>(std::min<rlim_t>(threads, most));
}

PoolSize scanThreads() {
  const size_t cpus = usableProcessors();
  const size_t most = threadsWithinDescriptorLimit(std::min<size_t>(6 * cpus, 96));
  return {std::min({cpus, size_t{32}, most}), most};
}

// Whether the calling thread read from the disk since this was made: the
// thread's block reads where the system counts them, else a wait of half a
// millisecond, which memory never takes.
class DiskReads {
 public:
  DiskReads() : start_(std::chrono::steady_clock::now()), blocks_(threadBlockReads()) {}
  bool happened() const {
    if (blocks_ >= 0) return threadBlockReads() > blocks_;
    return std::chrono::steady_clock::now() - start_ > std::chrono::microseconds(500);
  }

 private:
  static long threadBlockReads() {
#ifdef RUSAGE_THREAD
    struct rusage usage;
    if (::getrusage(RUSAGE_THREAD, &usage) == 0) return usage.ru_inblock;
#endif
    return -1;
  }

  std::chrono::steady_clock::time_point start_;
  long blocks_;
};

// Scans a target root the way the stale-link visitor walks it, with a pool
// of threads. Directories wait in a queue shared by the threads (each thread
// works through its own stack of them and hands part of it over when another
// thread is idle); each is opened below the root, listed and closed, its
// links are read, its sub-directories go back to the queue. Threads find
// links in any order; they are put in walk order at the end, and of the
// failures the first in walk order is the one a walk meets, with the links
// before it.
class TargetScan {
 public:
  TargetScan(const std::string& root, const std::string& keepWithin)
      : root_(root), prefix_(childPrefix(clean(root))), keepWithin_(keepWithin) {}

  TargetLinks run() {
    TargetLinks out;
    out.within = keepWithin_;
    out.error = scanRoot();
    for (Worker& w : workers_) {
      if (w.failure && (!failure_ || walkOrderLess(w.failure->at, failure_->at))) {
        failure_ = std::move(w.failure);
      }
    }
    for (Worker& w : workers_) {
      for (TargetLinks::Link& link : w.links) {
        if (!failure_ || walkOrderLess(link.path, failure_->at)) out.links.push_back(std::move(link));
      }
    }
    sortInWalkOrder(out.links);
    if (out.error.ok() && failure_) out.error = failure_->error;
    return out;
  }

 private:
  struct Failure {
    std::string at;  // the path of the entry it concerns, its place in walk order
    Error error;
  };
  // What one thread holds.
  struct Worker {
    std::deque<std::string> todo;  // directories relative to the root; the last is next
    std::vector<DirEntry> entries;
    std::string path;
    std::string rel;
    std::string content;
    Fd here;  // the directory being handled, for links too long to name from the root
    std::vector<TargetLinks::Link> links;
    std::unique_ptr<Failure> failure;
  };
  // A root whose first directories this many are all it has is done on one
  // thread, before any other would have started, unless a read of that
  // thread waits for the disk: then the time to start threads is nothing
  // beside the time the disk takes.
  static constexpr size_t kAloneFor = 8;

  // The root fails the scan itself; below it, threads take over.
  Error scanRoot() {
    struct stat st;
    if (::lstat(root_.c_str(), &st) != 0) return Error::fromErrno("lstat", root_, errno);
    workers_.resize(1);
    if (S_ISLNK(st.st_mode)) {
      Worker& only = workers_[0];
      if (int err = readLinkAt(AT_FDCWD, root_.c_str(), only.content); err != 0) {
        return Error::fromErrno("readlink", root_, err);
      }
      keepLink(only, root_);
      return Error::success();
    }
    if (!S_ISDIR(st.st_mode)) return Error::success();
    rootFd_ = Fd(::open(root_.c_str(), kDirFlags));
    Fd dir = rootFd_.valid() ? reopenDir(rootFd_.get()) : Fd();
    if (!dir.valid()) return Error::fromErrno("open", root_, errno);
    pool_ = scanThreads();
    // Before any thread starts: neither moves while threads run.
    workers_.resize(pool_.most);
    threads_.reserve(pool_.most);
    Worker& first = workers_[0];
    TRY(listDirectory(std::move(dir), root_, ListKinds::directoriesAndLinks, first.entries));
    handleEntries(first, "");
    for (size_t listed = 0; !first.todo.empty() && listed < kAloneFor && !pooled_; ++listed) {
      next(first);
    }
    if (first.todo.empty() && !pooled_) return Error::success();
    startPool();
    work(first);
    // No thread is started once all wait: only a busy one starts another.
    std::lock_guard<std::mutex> lock(growMu_);
    for (std::thread& t : threads_) t.join();
    return Error::success();
  }

  // Called by the first thread alone, or by any once the pool has started.
  void startPool() {
    if (pooled_) return;
    pooled_ = true;
    grow(pool_.first);
  }

  // Starts threads until there are count, or as many as the system gives.
  void grow(size_t count) {
    std::lock_guard<std::mutex> lock(growMu_);
    while (threads_.size() + 1 < count) {
      {
        std::lock_guard<std::mutex> queueLock(mu_);
        ++members_;  // before it starts, so that the others never see all waiting without it
      }
      try {
        Worker& w = workers_[threads_.size() + 1];
        threads_.emplace_back([this, &w] { work(w); });
      } catch (const std::system_error&) {
        std::lock_guard<std::mutex> queueLock(mu_);
        --members_;
        return;  // fewer threads still finish the scan
      }
    }
  }

  // A listing that waits for the disk starts the pool, if the first thread
  // was still alone; after kSlowListings of them the pool grows to its most.
  static constexpr int kSlowListings = 16;

  void noteListing(bool waited) {
    if (!waited) return;
    startPool();
    if (slowListings_.fetch_add(1, std::memory_order_relaxed) + 1 == kSlowListings) grow(pool_.most);
  }

  void work(Worker& w) {
    for (;;) {
      if (w.todo.empty() && !take(w)) return;
      next(w);
      if (w.todo.size() > 1 && hungry_.load(std::memory_order_relaxed) > 0) share(w);
    }
  }

  // Waits for a directory from the shared queue; false once every thread
  // waits and the queue is empty.
  bool take(Worker& w) {
    std::unique_lock<std::mutex> lock(mu_);
    hungry_.store(++waiting_, std::memory_order_relaxed);
    while (queue_.empty() && !done_) {
      if (waiting_ == members_) {
        done_ = true;
        ready_.notify_all();
        break;
      }
      ready_.wait(lock);
    }
    hungry_.store(--waiting_, std::memory_order_relaxed);
    if (queue_.empty()) return false;
    w.todo.push_back(std::move(queue_.back()));
    queue_.pop_back();
    return true;
  }

  // Hands the older half of w's directories, nearest the root and so the
  // larger sub-trees, to the shared queue.
  void share(Worker& w) {
    const size_t give = w.todo.size() / 2;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < give; ++i) {
        queue_.push_back(std::move(w.todo.front()));
        w.todo.pop_front();
      }
    }
    if (give == 1) {
      ready_.notify_one();
    } else {
      ready_.notify_all();
    }
  }

  // Lists the next directory of w's stack.
  void next(Worker& w) {
    const std::string rel = std::move(w.todo.back());
    w.todo.pop_back();
    w.path.assign(prefix_).append(rel);
    if (pastFailure(w.path)) return;  // nothing there can count
    const DiskReads reads;
    Fd dir = openDirBelow(rootFd_.get(), rel);
    if (!dir.valid()) {
      const int err = errno;  // before the path is built
      if (!passedOverBelowRoot(err)) fail(w, w.path, Error::fromErrno("open", w.path, err));
      return;
    }
    Error listed = listDirectory(std::move(dir), w.path, ListKinds::directoriesAndLinks, w.entries);
    noteListing(reads.happened());
    if (!listed.ok()) {
      if (!passedOverBelowRoot(listed.errnum())) fail(w, w.path, listed);
      return;
    }
    handleEntries(w, rel);
  }

  // Reads the links of a listing and stacks its directories, handing some to
  // idle threads as it goes: each link read may wait for the disk. A
  // directory that cannot be opened again for links too long to name from
  // the root ends its listing there, as it ends the walk's.
  void handleEntries(Worker& w, const std::string& rel) {
    for (const DirEntry& e : w.entries) {
      setChildRel(w.rel, rel, e.name);
      if (e.type == EntryType::directory) {
        w.todo.push_back(w.rel);
        continue;
      }
      if (w.todo.size() > 1 && hungry_.load(std::memory_order_relaxed) > 0) share(w);
      int dirFd = rootFd_.get();
      const char* name = w.rel.c_str();
      if (tooLongToName(w.rel)) {
        if (!w.here.valid()) w.here = openDirBelow(rootFd_.get(), rel);
        if (!w.here.valid()) {
          const int err = errno;  // before the path is built
          if (!passedOverBelowRoot(err)) fail(w, w.path, Error::fromErrno("open", w.path, err));
          return;
        }
        dirFd = w.here.get();
        name = e.name.c_str();
      }
      if (pooled_) {
        noteLink(w, dirFd, name);
      } else {
        // A first thread whose reads wait for the disk is alone no longer.
        const DiskReads reads;
        noteLink(w, dirFd, name);
        if (reads.happened()) startPool();
      }
    }
    w.here = Fd();
  }

  // The link at w.rel, name relative to dirFd, examined as the stale-link
  // visitor does.
  void noteLink(Worker& w, int dirFd, const char* name) {
    const int err = readLinkAt(dirFd, name, w.content);
    if (err == 0) {
      keepLink(w, prefix_ + w.rel);
      return;
    }
    if (err == EINVAL || passedOverBelowRoot(err)) return;  // no longer a link, gone, or refused
    const std::string path = prefix_ + w.rel;
    // Name the failure as an examination of the entry would.
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int lstatErr = errno;
      if (!passedOverBelowRoot(lstatErr)) fail(w, path, Error::fromErrno("lstat", path, lstatErr));
    } else if (S_ISLNK(st.st_mode)) {
      fail(w, path, Error::fromErrno("readlink", path, err));
    }
  }

  // Keeps the link at path, whose content w.content holds, when its
  // destination lies within keepWithin_. The destination is looked up here,
  // its result unused: the staleness test of every kept link looks it up
  // again, one link at a time, and on a cold cache it then finds it in
  // memory instead of waiting for the disk once per link.
  void keepLink(Worker& w, const std::string& path) {
    std::string destination = linkDestination(path, w.content);
    if (!liesWithin(destination, keepWithin_)) return;
    struct stat unused;
    (void)::stat(destination.c_str(), &unused);
    w.links.push_back({path, std::move(destination)});
  }

  void fail(Worker& w, const std::string& at, const Error& error) {
    if (w.failure && !walkOrderLess(at, w.failure->at)) return;
    w.failure = std::make_unique<Failure>(Failure{at, error});
    std::lock_guard<std::mutex> lock(failureMu_);
    if (firstFailureAt_.empty() || walkOrderLess(at, firstFailureAt_)) firstFailureAt_ = at;
    anyFailure_.store(true, std::memory_order_release);
  }

  // Whether path comes after a failure already met, in walk order.
  bool pastFailure(const std::string& path) {
    if (!anyFailure_.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(failureMu_);
    return walkOrderLess(firstFailureAt_, path);
  }

  const std::string& root_;
  const std::string prefix_;  // what a child's path starts with
  const std::string& keepWithin_;
  Fd rootFd_;
  std::vector<Worker> workers_;
  std::unique_ptr<Failure> failure_;

  std::mutex mu_;  // guards the queue and the counts below
  std::condition_variable ready_;
  std::vector<std::string> queue_;
  size_t members_ = 1;  // threads working on the queue, started or starting
  size_t waiting_ = 0;  // threads waiting in take()
  bool done_ = false;
  std::atomic<size_t> hungry_{0};  // waiting_, read without the lock

  PoolSize pool_{1, 1};
  bool pooled_ = false;  // set before any other thread starts
  std::mutex growMu_;  // guards threads_
  std::vector<std::thread> threads_;
  std::atomic<int> slowListings_{0};

  std::mutex failureMu_;
  std::string firstFailureAt_;  // the earliest failure met so far
  std::atomic<bool> anyFailure_{false};
};

}  // namespace

// Threads kept for the staleness tests of one command: starting new ones for
// every package took as long as the tests themselves. Each call of
// forEachIndex is one round; the threads sleep between rounds.
class StaleTestThreads {
 public:
  // One per usable processor, the caller's own included, within the
  // descriptor limit (a test may hold two); fewer if the system gives fewer.
  StaleTestThreads() {
    const size_t helpers = threadsWithinDescriptorLimit(usableProcessors()) - 1;
    try {
      while (threads_.size() < helpers) threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // fewer threads still do every round
    }
  }

  ~StaleTestThreads() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Calls each(i) once for every i below count, on this thread and the kept
  // ones; returns once every call has returned.
  void forEachIndex(size_t count, const std::function<void(size_t)>& each) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      each_ = &each;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      working_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mu_);
    finished_.wait(lock, [this] { return working_ == 0; });
  }

 private:
  void serve() {
    size_t done = 0;  // the last round this thread worked in
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [&] { return stop_ || round_ != done; });
        if (stop_) return;
        done = round_;
      }
      work();
      std::lock_guard<std::mutex> lock(mu_);
      if (--working_ == 0) finished_.notify_one();
    }
  }

  // each_ and count_ are set under mu_ before a round's wake, and read only
  // during it.
  void work() {
    for (size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) (*each_)(i);
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<std::thread> threads_;
  const std::function<void(size_t)>* each_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  size_t round_ = 0;
  size_t working_ = 0;  // kept threads not yet done with this round
  bool stop_ = false;
};

namespace {

// A staleness test reads a link and looks up its destination. A package
// with this many links or more has its tests shared among kept threads;
// starting them once costs about what this many tests take.
constexpr size_t kSharedStaleTests = 128;

// The stale links among a walk's record, for one package, in walk order. A
// package script run since the walk may have changed a place: the staleness
// test reads it again. The tests are independent, so a package of many links
// has them shared among threads.
Result<std::vector<std::string>> staleAmong(const TargetLinks& scan, const std::string& filesAbs,
                                            std::unique_ptr<StaleTestThreads>& threads) {
  std::vector<const TargetLinks::Link*> owned;
  for (const TargetLinks::Link& link : scan.links) {
    if (ownsLink(filesAbs, link.destination)) owned.push_back(&link);
  }
  std::vector<char> isStale(owned.size(), 0);
  const auto test = [&](size_t i) {
    isStale[i] = isStaleLink(owned[i]->path, owned[i]->destination, scan.within);
  };
  if (owned.size() < kSharedStaleTests) {
    for (size_t i = 0; i < owned.size(); ++i) test(i);
  } else {
    if (!threads) threads = std::make_unique<StaleTestThreads>();
    threads->forEachIndex(owned.size(), test);
  }
  std::vector<std::string> stale;
  for (size_t i = 0; i < owned.size(); ++i) {
    if (isStale[i]) stale.push_back(owned[i]->path);
  }
  if (!scan.error.ok()) return scan.error;
  return stale;
}

}  // namespace

TargetLinks scanTargetLinks(const std::string& targetRoot, const std::string& keepWithin) {
  return TargetScan(targetRoot, keepWithin).run();
}

StaleLinkFinder::StaleLinkFinder(StaleSearch mode) : mode_(mode) {}
StaleLinkFinder::~StaleLinkFinder() = default;

Result<std::vector<std::string>> StaleLinkFinder::find(const std::string& filesDir,
                                                       const std::string& targetRoot) {
  if (mode_ == StaleSearch::walkPerPackage) return findStaleLinks(filesDir, targetRoot);
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  const std::string repo = repoOfFiles(filesAbs);
  auto it = scans_.find(targetRoot);
  if (it != scans_.end() && it->second.within != repo) it = (scans_.erase(it), scans_.end());
  if (it == scans_.end()) it = scans_.emplace(targetRoot, scanTargetLinks(targetRoot, repo)).first;
  return staleAmong(it->second, filesAbs, testThreads_);
}

// A record stays true while packages are linked after it: linking never
// replaces or removes an entry, so every recorded link is still there with
// its content, and whether it is stale is asked afresh for each package. What
// linking adds are links owned by the package just linked, which no other
// package owns, pointing at files its walk has just seen. Only a new link to
// a link in the repository can be stale at once; then the root is walked
// again for that package.
void StaleLinkFinder::noteLinked(const std::string& targetRoot, const LinkReport& report) {
  if (report.linkedToSymlink) scans_.erase(targetRoot);
}

// ---- Stale-link resolution ----

Error removeLinks(const std::vector<std::string>& paths) {
  if (paths.empty()) return Error::success();
  TRY_ASSIGN(std::string repo, repoPath());
  for (const std::string& path : paths) TRY(pruneLink(path, repo));
  return Error::success();
}

Error handleStaleLinks(const std::vector<std::string>& stales) {
  if (stales.empty()) return Error::success();
  TRY_ASSIGN(std::string repo, repoPath());
  Reader& reader = newReader();
  std::string line;
  for (const std::string& path : stales) {
    TRY(writeOut("stale: " + path + "\n"));
    TRY_ASSIGN(bool canUnlink, staleHasRepoFile(path, repo));
    TRY(writeOut(canUnlink ? kPromptWithUnlink : kPromptWithoutUnlink));
    // A last line without its line feed is not an answer.
    TRY(reader.readLine(line));
    TRY(actOnChoice(trimSpace(toLower(line)), path, canUnlink, repo));
  }
  return Error::success();
}

Result<bool> staleHasRepoFile(const std::string& targetPath, const std::string& repo) {
  TRY_ASSIGN(std::string repoFile, repoPathForTarget(targetPath, repo));
  if (repoFile.empty()) return false;
  struct stat st;
  if (::stat(repoFile.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Error::fromErrno("stat", repoFile, errno);
  }
  return true;
}

Error unlinkStale(const std::string& targetPath, const std::string& repo) {
  // The link is examined before its repository file is looked up: the copy
  // replaces only the link that named that file.
  struct stat st;
  if (::lstat(targetPath.c_str(), &st) != 0) return Error::fromErrno("lstat", targetPath, errno);
  if (!S_ISLNK(st.st_mode)) return Error::success();
  TRY_ASSIGN(std::string content, readLink(targetPath));
  TRY_ASSIGN(std::string repoFile, repoPathForTarget(targetPath, repo));
  if (repoFile.empty()) return Error::success();
  TRY(replaceLinkWithCopy(repoFile, targetPath, ExaminedLink{identityOf(st), content}));
  TRY(removeEntry(repoFile));
  return writeOut("unlinked " + targetPath + " (removed " + repoFile + ")\n");
}

Result<std::string> repoPathForTarget(const std::string& targetPath, const std::string& repo) {
  struct stat st;
  if (::lstat(targetPath.c_str(), &st) != 0) return Error::fromErrno("lstat", targetPath, errno);
  if (!S_ISLNK(st.st_mode)) return std::string();
  TRY_ASSIGN(std::string content, readLink(targetPath));
  TRY_ASSIGN(std::string dest, absPath(linkDestination(targetPath, content)));
  TRY_ASSIGN(std::string repoAbs, absPath(repo));
  // A file of a package: the files directory itself is none.
  std::optional<PackageSpec> entry = packageFileOf(repoAbs, dest);
  if (!entry || entry->relPath.empty()) return std::string();
  return dest;
}

// ---- Restoring files ----

Error restorePackage(const std::string& filesDir, const std::string& targetRoot, DryRun dryRun) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  return restoreWalk(filesDir, filesDir, targetRoot, filesAbs, dryRun);
}

Error restorePath(const std::string& filesDir, const std::string& targetRoot,
                  const std::string& relPathArg, DryRun dryRun) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  const std::string rel = clean(relPathArg);
  if (leavesBase(rel) || isAbs(rel) || crossesLink(filesDir, rel)) {
    return Error("invalid relative path " + quote(rel));
  }
  const std::string sourcePath = join(filesDir, rel);
  struct stat st;
  if (::lstat(sourcePath.c_str(), &st) != 0) return Error::fromErrno("lstat", sourcePath, errno);
  if (S_ISDIR(st.st_mode)) return restoreWalk(sourcePath, filesDir, targetRoot, filesAbs, dryRun);
  TRY_ASSIGN(std::string sourceRel, relPath(filesDir, sourcePath));
  return restoreOne(sourcePath, join(targetRoot, sourceRel), filesAbs, dryRun);
}

Error restoreOne(const std::string& sourcePath, const std::string& targetPath,
                 const std::string& filesAbs, DryRun dryRun) {
  struct stat st;
  if (::lstat(targetPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error::success();
    return Error::fromErrno("lstat", targetPath, errno);
  }
  struct stat source;
  const bool haveSource = ::lstat(sourcePath.c_str(), &source) == 0;
  if (haveSource) TRY(refuseRepositoryItself(st, source, sourcePath, targetPath));
  if (!S_ISLNK(st.st_mode)) return Error::success();
  TRY_ASSIGN(std::string content, readLink(targetPath));
  if (!ownsLink(filesAbs, linkDestination(targetPath, content)) &&
      !(haveSource && leadsTo(targetPath, content, source))) {
    return Error::success();
  }
  if (dryRun == DryRun::yes) return writeOut("dry-run: restore " + targetPath + "\n");
  TRY(replaceLinkWithCopy(sourcePath, targetPath, ExaminedLink{identityOf(st), content}));
  return writeOut("restored " + targetPath + "\n");
}

// ---- Moving a directory's entries ----

namespace {

Error destinationTaken(const std::string& destPath) {
  return Error("destination already exists: " + destPath);
}

// Whether a failure of the system's no-replace rename says only that this
// kernel or file system lacks it.
bool noReplaceUnsupported(int err) {
  return err == ENOSYS || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP;
}

}  // namespace

Error refuseTakenPlace(const std::string& destPath) {
  struct stat st;
  if (::stat(destPath.c_str(), &st) == 0) return destinationTaken(destPath);
  if (errno != ENOENT) return Error::fromErrno("stat", destPath, errno);
  // A dangling link counts too: the rename would replace it.
  if (::lstat(destPath.c_str(), &st) == 0) return destinationTaken(destPath);
  return Error::success();
}

EntryIdentity identityOf(const struct stat& st) {
  return EntryIdentity{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)};
}

Error refuseChanged(const std::string& path, const EntryIdentity& examined) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno("lstat", path, errno);
  if (!(identityOf(st) == examined)) {
    return Error(path + " has changed since it was examined; refusing to move it");
  }
  return Error::success();
}

Error renameNoReplace(const std::string& oldPath, const std::string& newPath) {
  if (systemRename(oldPath.c_str(), newPath.c_str(), RenameMode::noReplace) == 0) return Error::success();
  const int err = errno;
  if (err == EEXIST) return destinationTaken(newPath);
  if (!noReplaceUnsupported(err)) return Error::fromErrno("rename", oldPath, newPath, err);
  return renameNoReplacePortable(oldPath, newPath);
}

Error renameNoReplacePortable(const std::string& oldPath, const std::string& newPath) {
  struct stat st;
  if (::lstat(oldPath.c_str(), &st) != 0) return Error::fromErrno("lstat", oldPath, errno);
  if (!S_ISDIR(st.st_mode)) {
    // The new name is claimed in one step; flag 0 links a symbolic link
    // itself, never what it points at.
    if (::linkat(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), 0) == 0) {
      if (::unlink(oldPath.c_str()) == 0) return Error::success();
      const int err = errno;
      ::unlink(newPath.c_str());  // the second name of the same file: nothing is lost
      return Error::fromErrno("rename", oldPath, newPath, err);
    }
    const int err = errno;
    if (err == EEXIST) return destinationTaken(newPath);
    // A file system without hard links takes the check below.
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) {
      return Error::fromErrno("rename", oldPath, newPath, err);
    }
  }
  if (::lstat(newPath.c_str(), &st) == 0) return destinationTaken(newPath);
  if (errno != ENOENT) return Error::fromErrno("lstat", newPath, errno);
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return Error::fromErrno("rename", oldPath, newPath, errno);
  }
  return Error::success();
}

Error moveExamined(const std::string& srcPath, const EntryIdentity& examined,
                   const std::string& destPath) {
  TRY(refuseChanged(srcPath, examined));
  return renameNoReplace(srcPath, destPath);
}

Error moveDirContents(const std::string& srcDir, const std::string& destDir,
                      const std::vector<ExaminedEntry>& examined) {
  Fd dir(::open(srcDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::fromErrno("open", srcDir, errno);
  std::vector<DirEntry> entries;
  TRY(listDirectory(std::move(dir), srcDir, ListKinds::all, entries));
  // Only what was examined moves: an entry that came since, went or was
  // replaced stops the move before it begins.
  std::map<std::string, EntryIdentity> identities;
  for (const ExaminedEntry& e : examined) identities.emplace(e.name, e.identity);
  bool same = entries.size() == identities.size();
  for (size_t i = 0; same && i < entries.size(); ++i) same = identities.count(entries[i].name) != 0;
  if (!same) return Error(srcDir + " has changed since it was examined; refusing to move it");
  for (const DirEntry& e : entries) TRY(refuseChanged(join(srcDir, e.name), identities[e.name]));
  for (const DirEntry& e : entries) {
    const std::string destPath = join(destDir, e.name);
    TRY(refuseTakenPlace(destPath));
    TRY(moveExamined(join(srcDir, e.name), identities[e.name], destPath));
  }
  return Error::success();
}

}  // namespace drelk
