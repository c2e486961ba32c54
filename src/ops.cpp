#include "ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config.h"
#include "path.h"

namespace drelk {
namespace {

// ---- Small file-system helpers ----

EntryType typeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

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
  return Error();
}

// ---- The walk ----

struct Listed {
  std::string name;
  EntryType type;
};

// The prefix a child's name is appended to, so that the result is
// join(dir, name) for a clean dir without cleaning again.
std::string childPrefix(const std::string& cleanDir) {
  if (cleanDir == ".") return "";
  if (cleanDir == "/") return "/";
  return cleanDir + "/";
}

// The kind of one listed entry: the listing's own word where it gives one,
// else an examination of the entry itself. Returns false, with err 0, for
// an entry that vanished since the listing.
bool kindOf(int dirFd, const dirent* e, const std::string& dirPath, EntryType& type, Error& err) {
#ifdef DT_UNKNOWN
  switch (e->d_type) {
    case DT_DIR:
      type = EntryType::directory;
      return true;
    case DT_LNK:
      type = EntryType::symlink;
      return true;
    case DT_UNKNOWN:
      break;
    default:
      type = EntryType::other;
      return true;
  }
#endif
  struct stat st;
  if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int failure = errno;  // before the path is built
    if (failure != ENOENT) err = Error::fromErrno("lstat", childPrefix(dirPath) + e->d_name, failure);
    return false;
  }
  type = typeOfMode(st.st_mode);
  return true;
}

// Every entry of dir but "." and "..", in ascending byte order of name.
Error listEntries(DIR* dir, const std::string& dirPath, std::vector<Listed>& out) {
  const int fd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return Error::fromErrno("readdir", dirPath, errno);
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    EntryType type = EntryType::other;
    Error err;
    if (kindOf(fd, e, dirPath, type, err)) {
      out.push_back(Listed{name, type});
    } else if (!err.ok()) {
      return err;
    }
  }
  // std::string compares its chars as unsigned: byte order.
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return Error();
}

class Walker {
 public:
  explicit Walker(const Visitor& visit) : visit_(visit) {}

  Error run(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      Error err = Error::fromErrno("lstat", root, errno);
      return answerError(WalkEntry{root, AT_FDCWD, root.c_str(), EntryType::other, nullptr}, err);
    }
    return visitEntry(WalkEntry{root, AT_FDCWD, root.c_str(), typeOfMode(st.st_mode), nullptr},
                      clean(root));
  }

 private:
  // Hands the visitor a failure about entry; its error answer is the result.
  Error answerError(const WalkEntry& entry, const Error& err) {
    WalkEntry failed{entry.path, entry.dirFd, entry.name, entry.type, &err};
    Result<WalkStep> answer = visit_(failed);
    return answer.ok() ? Error() : answer.error();
  }

  // cleanPath is entry.path in clean form, the base of its children's paths.
  Error visitEntry(const WalkEntry& entry, const std::string& cleanPath) {
    Result<WalkStep> answer = visit_(entry);
    if (!answer.ok()) return answer.error();
    if (entry.type != EntryType::directory || *answer == WalkStep::skip) return Error();
    return enter(entry, cleanPath);
  }

  Error enter(const WalkEntry& dirEntry, const std::string& cleanPath) {
    // O_NOFOLLOW: a directory replaced by a link since it was listed is
    // refused rather than entered.
    Fd fd(::openat(dirEntry.dirFd, dirEntry.name,
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return answerError(dirEntry, Error::fromErrno("open", dirEntry.path, errno));
    DirHandle dir(::fdopendir(fd.get()));
    if (!dir) return answerError(dirEntry, Error::fromErrno("open", dirEntry.path, errno));
    fd.release();  // the stream owns it now

    std::vector<Listed> entries;
    Error listed = listEntries(dir.get(), dirEntry.path, entries);
    if (!listed.ok()) return answerError(dirEntry, listed);

    // One buffer per directory: each child's path replaces the last one's name.
    std::string child = childPrefix(cleanPath);
    const size_t base = child.size();
    const int dirFd = ::dirfd(dir.get());
    for (const Listed& e : entries) {
      child.resize(base);
      child += e.name;
      TRY(visitEntry(WalkEntry{child, dirFd, e.name.c_str(), e.type, nullptr}, child));
    }
    return Error();
  }

  const Visitor& visit_;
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
    if (content == src) return Error();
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
  return Error();
}

// A target root inside the files directory would grow inside the walk of
// it: every directory linked is walked again, without end.
Error refuseTargetInsideFiles(const std::string& filesDir, const std::string& targetRoot) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  TRY_ASSIGN(std::string targetAbs, absPath(targetRoot));
  if (liesWithin(targetAbs, filesAbs)) {
    return Error("target root " + targetRoot + " lies inside " + filesDir);
  }
  return Error();
}

// ---- Copying ----

Error notRegular(const std::string& path) { return Error(path + " is not a regular file"); }

Error writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

Error copyBytes(int from, const std::string& src, int to, const std::string& dst) {
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", src, errno);
    }
    if (n == 0) return Error();
    TRY(writeAll(to, buffer.get(), static_cast<size_t>(n), dst));
  }
}

// Puts what was written through fd on stable storage; the errno of a
// failure, or 0. On macOS fsync only hands the data to the drive, which may
// keep it in its cache; F_FULLFSYNC has it written through, and where a file
// system refuses that, fsync is what there is.
int syncToDisk(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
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
  return Error();
}

// Copies src to dst, opened with the extra creation flags given; created
// tells whether dst was opened (and so may hold part of a copy). Failures
// name the destination as shown, the place the copy is meant for.
Error copyWithFlags(const std::string& src, const std::string& dst, const std::string& shown,
                    int createFlags, bool& created) {
  // Only a regular file has bytes to copy. O_NONBLOCK keeps a named pipe
  // from holding the open up; regular files ignore the flag.
  Fd from(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!from.valid()) return Error::fromErrno("open", src, errno);
  struct stat st;
  if (::fstat(from.get(), &st) != 0) return Error::fromErrno("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(src);
  Fd to(::open(dst.c_str(), O_WRONLY | O_CREAT | createFlags | O_CLOEXEC, st.st_mode & 07777));
  if (!to.valid()) return Error::fromErrno("open", shown, errno);
  created = true;
  Error copied = copyBytes(from.get(), src, to.get(), shown);
  if (!copied.ok()) return copied;  // both descriptors close on the way out
  return finishCopy(to, shown);
}

// Makes a directory's entries durable, the name of a file just renamed in:
// the repository file is deleted next. EINVAL: a file system that cannot
// synchronise a directory at all.
Error syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open", dir, errno);
  if (const int err = syncToDisk(fd.get()); err != 0 && err != EINVAL) {
    return Error::fromErrno("fsync", dir, err);
  }
  return Error();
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

// The temporary copy at path is the one a signal removes until disarmed.
// Names of the form used here carry this process's id, so an existing file
// of that name is a copy left by an ended process of the same id, whose
// repository file still exists (a copy is renamed into place before anything
// is deleted): removing it loses nothing.
class TempCopyGuard {
 public:
  explicit TempCopyGuard(const std::string& path) {
    if (path.size() >= sizeof tempCopyPath) return;  // too long to name: left behind
    catchEndingSignals();
    std::memcpy(tempCopyPath, path.c_str(), path.size() + 1);
    tempCopyArmed = 1;
  }
  ~TempCopyGuard() { tempCopyArmed = 0; }
  TempCopyGuard(const TempCopyGuard&) = delete;
  TempCopyGuard& operator=(const TempCopyGuard&) = delete;
};

// Puts a copy of src where the link at linkPath is, in one step: the copy
// is made beside the link and renamed onto it. A copy that fails part-way
// leaves the link as it was, so nothing looks restored that is not, and the
// repository file is never deleted behind a partial copy.
Error replaceLinkWithCopy(const std::string& src, const std::string& linkPath) {
  const std::string dir = dirName(linkPath);
  // A name of its own, short whatever the link's name is.
  const std::string stem = join(dir, ".drelk-" + std::to_string(::getpid()));
  for (int attempt = 0;; ++attempt) {
    const std::string tmp = stem + "-" + std::to_string(attempt);
    bool created = false;
    {
      TempCopyGuard guard(tmp);
      Error copied = copyWithFlags(src, tmp, linkPath, O_EXCL, created);
      if (!copied.ok() && !created && copied.errnum() == EEXIST) continue;  // a name in use
      if (!copied.ok()) {
        if (created) ::unlink(tmp.c_str());
        return copied;
      }
      if (::rename(tmp.c_str(), linkPath.c_str()) != 0) {
        Error err = Error::fromErrno("rename", tmp, linkPath, errno);
        ::unlink(tmp.c_str());
        return err;
      }
    }
    return syncDirectory(dir);
  }
}

// ---- Stale links ----

// Whether the absolute path lies in some package's files directory, as the
// files directory filesAbs (always <repository>/<package>/files) tells.
bool inPackageFiles(const std::string& abs, const std::string& filesAbs) {
  return packageFileOf(dirName(dirName(filesAbs)), abs).has_value();
}

// An owned link at path is stale when its destination is gone. A link inside
// a package's files directory is one of that package's files, whatever it
// points at: pruning it would delete part of the repository, which happens
// whenever the repository lies below a target root (as ~/.dotfiles does).
bool isStale(const std::string& path, const std::string& dest, const std::string& filesAbs) {
  struct stat st;
  if (::stat(dest.c_str(), &st) == 0 || errno != ENOENT) return false;
  Result<std::string> abs = absPath(path);
  return !(abs.ok() && inPackageFiles(*abs, filesAbs));
}

// Whether the link at path still holds what dest was formed from.
bool stillPointsAt(const std::string& path, const std::string& dest) {
  Result<std::string> content = readLink(path);
  return content.ok() && linkDestination(path, *content) == dest;
}

// An entry that vanished while the search was under way is passed over;
// only the target root itself must be there.
bool vanishedBelowRoot(int err, const std::string& path, const std::string& root) {
  return err == ENOENT && path != root;
}

Result<WalkStep> examineForStale(const WalkEntry& entry, const std::string& filesAbs,
                                 const std::string& targetRoot, std::vector<std::string>& stale) {
  if (entry.error != nullptr) {
    if (vanishedBelowRoot(entry.error->errnum(), entry.path, targetRoot)) return WalkStep::skip;
    return *entry.error;
  }
  // The listing's kind is trusted: only links need a closer look.
  if (entry.type != EntryType::symlink) return WalkStep::proceed;
  struct stat st;
  if (::fstatat(entry.dirFd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (vanishedBelowRoot(errno, entry.path, targetRoot)) return WalkStep::proceed;
    return Error::fromErrno("lstat", entry.path, errno);
  }
  if (!S_ISLNK(st.st_mode)) return WalkStep::proceed;
  std::string content;
  if (int err = readLinkAt(entry.dirFd, entry.name, content); err != 0) {
    if (vanishedBelowRoot(err, entry.path, targetRoot)) return WalkStep::proceed;
    return Error::fromErrno("readlink", entry.path, err);
  }
  const std::string dest = linkDestination(entry.path, content);
  if (!liesWithin(dest, filesAbs)) return WalkStep::proceed;
  // Only a missing destination is stale; any other failure leaves it be.
  if (isStale(entry.path, dest, filesAbs)) stale.push_back(entry.path);
  return WalkStep::proceed;
}

// Removes a stale link, reporting it. Time passes between the search and
// the removal (a question may wait for as long as the user takes): whatever
// stands at the place now and is not a dangling link is the user's, and
// stays. A place that is gone fails the removal.
Error pruneLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 &&
      !(S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT)) {
    return writeOut("skipped " + path + ": no longer a stale link\n");
  }
  TRY(removeEntry(path));
  return writeOut("removed " + path + "\n");
}

const char kPromptWithUnlink[] = "action [p=prune, u=unlink, i=ignore]: ";
const char kPromptWithoutUnlink[] = "action [p=prune, i=ignore]: ";

// Carries out one answer of the stale-link dialogue.
Error actOnChoice(const std::string& choice, const std::string& path, bool canUnlink,
                  const std::string& repo) {
  if (choice.empty() || choice == "i") return Error();
  if (choice == "p") return pruneLink(path);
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
  return Error();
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
    if (S_ISDIR(st.st_mode)) return Error();
    return Error(path + " exists and is not a directory");
  }
  if (errno != ENOENT) return Error::fromErrno("lstat", path, errno);
  const mode_t bits = directoryBits(dirFd, name);
  if (::mkdir(path.c_str(), bits) == 0) return Error();
  if (errno == ENOENT) {
    TRY(mkdirAll(dirName(path)));
    if (::mkdir(path.c_str(), bits) == 0) return Error();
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
    if (::mkdir(path.c_str(), 0755) == 0) return Error();
    return mkdirAll(path);
  }
  if (S_ISDIR(st.st_mode)) return Error();
  return Error(path + " exists and is not a directory");
}

Error linkFile(const std::string& src, const std::string& dst) {
  TRY(mkdirAll(dirName(dst)));
  return placeLink(src, dst);
}

Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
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
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::fromErrno("mkdir", dir, err);
  }
  return Error();
}

Error copyFile(const std::string& src, const std::string& dst) {
  TRY(mkdirAll(dirName(dst)));
  bool created = false;
  return copyWithFlags(src, dst, dst, O_TRUNC, created);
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

// Walks a target root like the stale-link visitor does, recording every link
// with its destination. Only entries the listing reports as a directory, a
// link or of unknown kind are kept or examined, and paths are built only for
// links: a home directory is mostly regular files, which need nothing.
class LinkScanner {
 public:
  explicit LinkScanner(TargetLinks& out) : out_(out) {}

  void run(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      out_.error = Error::fromErrno("lstat", root, errno);
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string content;
      if (int err = readLinkAt(AT_FDCWD, root.c_str(), content); err != 0) {
        out_.error = Error::fromErrno("readlink", root, err);
        return;
      }
      out_.links.push_back({root, linkDestination(root, content)});
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      out_.error = Error::fromErrno("open", root, errno);
      return;
    }
    root_ = root;
    path_ = childPrefix(clean(root));
    out_.error = scanDirectory(std::move(fd), 0);
  }

 private:
  struct Listed {
    size_t name;  // offset of the NUL-terminated name in the level's names
    EntryType type;
  };
  // Listing buffers, one per depth, reused from directory to directory.
  struct Level {
    std::string names;
    std::vector<Listed> entries;
  };

  // Lists the directory open at fd, whose children's paths start with path_,
  // then visits its entries.
  Error scanDirectory(Fd fd, size_t depth) {
    if (levels_.size() <= depth) levels_.resize(depth + 1);
    DirHandle dir(::fdopendir(fd.get()));
    if (!dir) {
      const int err = errno;  // before the path is built
      return Error::fromErrno("open", directoryPath(depth), err);
    }
    const int dirFd = fd.release();  // the stream owns it now
    TRY(list(dir.get(), dirFd, depth));

    const size_t base = path_.size();
    // levels_ may grow while a sub-directory is scanned: index it afresh.
    for (size_t i = 0; i < levels_[depth].entries.size(); ++i) {
      const Listed entry = levels_[depth].entries[i];
      const char* name = levels_[depth].names.c_str() + entry.name;
      path_.resize(base);
      path_ += name;
      if (entry.type == EntryType::symlink) {
        TRY(noteLink(dirFd, name));
      } else {
        TRY(enter(dirFd, name, depth));
      }
    }
    path_.resize(base);
    return Error();
  }

  // Keeps the directories and links of the listing, sorted by name.
  Error list(DIR* dir, int dirFd, size_t depth) {
    Level& level = levels_[depth];
    level.names.clear();
    level.entries.clear();
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        const int err = errno;  // before the path is built
        if (err != 0) return Error::fromErrno("readdir", directoryPath(depth), err);
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      EntryType type = EntryType::other;
      switch (e->d_type) {
        case DT_DIR: type = EntryType::directory; break;
        case DT_LNK: type = EntryType::symlink; break;
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;  // before the path is built
            if (err == ENOENT) continue;  // gone since the listing
            return Error::fromErrno("lstat", path_ + name, err);
          }
          type = typeOfMode(st.st_mode);
          break;
        }
        default: break;
      }
      if (type == EntryType::other) continue;
      level.entries.push_back({level.names.size(), type});
      level.names.append(name).push_back('\0');
    }
    const char* names = level.names.c_str();
    std::sort(level.entries.begin(), level.entries.end(), [names](const Listed& a, const Listed& b) {
      return std::strcmp(names + a.name, names + b.name) < 0;  // byte order
    });
    return Error();
  }

  Error noteLink(int dirFd, const char* name) {
    std::string& content = content_;
    int err = readLinkAt(dirFd, name, content);
    if (err == ENOENT || err == EINVAL) return Error();  // gone, or no longer a link
    if (err != 0) {
      // Name the failure as an examination of the entry would.
      struct stat st;
      if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Error();
        return Error::fromErrno("lstat", path_, errno);
      }
      return Error::fromErrno("readlink", path_, err);
    }
    out_.links.push_back({path_, linkDestination(path_, content)});
    return Error();
  }

  Error enter(int dirFd, const char* name, size_t depth) {
    Fd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) return Error();  // gone since the listing
      return Error::fromErrno("open", path_, errno);
    }
    path_ += '/';
    return scanDirectory(std::move(fd), depth + 1);
  }

  // The directory whose entries are being listed, for messages: the root as
  // given, or path_ without its final "/".
  std::string directoryPath(size_t depth) const {
    return depth == 0 ? root_ : path_.substr(0, path_.size() - 1);
  }

  TargetLinks& out_;
  std::string root_;
  std::string path_;
  std::string content_;  // reused for every link read
  std::vector<Level> levels_;
};

// The stale links among a walk's record, for one package.
Result<std::vector<std::string>> staleAmong(const TargetLinks& scan, const std::string& filesAbs) {
  std::vector<std::string> stale;
  for (const TargetLinks::Link& link : scan.links) {
    if (!liesWithin(link.destination, filesAbs)) continue;
    // A package script run since the walk may have changed the place.
    if (isStale(link.path, link.destination, filesAbs) &&
        stillPointsAt(link.path, link.destination)) {
      stale.push_back(link.path);
    }
  }
  if (!scan.error.ok()) return scan.error;
  return stale;
}

}  // namespace

TargetLinks scanTargetLinks(const std::string& targetRoot) {
  TargetLinks out;
  LinkScanner(out).run(targetRoot);
  return out;
}

Result<std::vector<std::string>> StaleLinkFinder::find(const std::string& filesDir,
                                                       const std::string& targetRoot) {
  if (mode_ == StaleSearch::walkPerPackage) return findStaleLinks(filesDir, targetRoot);
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  auto it = scans_.find(targetRoot);
  if (it == scans_.end()) it = scans_.emplace(targetRoot, scanTargetLinks(targetRoot)).first;
  return staleAmong(it->second, filesAbs);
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
  for (const std::string& path : paths) TRY(pruneLink(path));
  return Error();
}

Error handleStaleLinks(const std::vector<std::string>& stales) {
  if (stales.empty()) return Error();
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
  return Error();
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
  TRY_ASSIGN(std::string repoFile, repoPathForTarget(targetPath, repo));
  if (repoFile.empty()) return Error();
  TRY(replaceLinkWithCopy(repoFile, targetPath));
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
    if (errno == ENOENT) return Error();
    return Error::fromErrno("lstat", targetPath, errno);
  }
  struct stat source;
  const bool haveSource = ::lstat(sourcePath.c_str(), &source) == 0;
  if (haveSource) TRY(refuseRepositoryItself(st, source, sourcePath, targetPath));
  if (!S_ISLNK(st.st_mode)) return Error();
  TRY_ASSIGN(std::string content, readLink(targetPath));
  if (!liesWithin(linkDestination(targetPath, content), filesAbs) &&
      !(haveSource && leadsTo(targetPath, content, source))) {
    return Error();
  }
  if (dryRun == DryRun::yes) return writeOut("dry-run: restore " + targetPath + "\n");
  TRY(replaceLinkWithCopy(sourcePath, targetPath));
  return writeOut("restored " + targetPath + "\n");
}

// ---- Moving a directory's entries ----

namespace {

Error destinationTaken(const std::string& destPath) {
  return Error("destination already exists: " + destPath);
}

// The system's own rename that fails with EEXIST instead of replacing;
// ENOSYS where this build knows of none.
int systemRenameNoReplace(const char* oldPath, const char* newPath) {
#if defined(__linux__) && defined(__GLIBC__) && defined(RENAME_NOREPLACE) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, RENAME_NOREPLACE);
#elif defined(__linux__) && defined(SYS_renameat2)
  // A C library without the wrapper: the kernel call itself.
  constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, oldPath, AT_FDCWD, newPath, kRenameNoReplace));
#elif defined(__APPLE__)
  return ::renamex_np(oldPath, newPath, RENAME_EXCL);
#else
  (void)oldPath;
  (void)newPath;
  errno = ENOSYS;
  return -1;
#endif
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
  return Error();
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
  return Error();
}

Error renameNoReplace(const std::string& oldPath, const std::string& newPath) {
  if (systemRenameNoReplace(oldPath.c_str(), newPath.c_str()) == 0) return Error();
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
      if (::unlink(oldPath.c_str()) == 0) return Error();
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
  return Error();
}

Error moveExamined(const std::string& srcPath, const EntryIdentity& examined,
                   const std::string& destPath) {
  TRY(refuseChanged(srcPath, examined));
  return renameNoReplace(srcPath, destPath);
}

Error moveDirContents(const std::string& srcDir, const std::string& destDir,
                      const std::vector<ExaminedEntry>& examined) {
  DirHandle dir(::opendir(srcDir.c_str()));
  if (!dir) return Error::fromErrno("open", srcDir, errno);
  std::vector<Listed> entries;
  TRY(listEntries(dir.get(), srcDir, entries));
  dir.reset();
  // Only what was examined moves: an entry that came since, went or was
  // replaced stops the move before it begins.
  std::map<std::string, EntryIdentity> identities;
  for (const ExaminedEntry& e : examined) identities.emplace(e.name, e.identity);
  bool same = entries.size() == identities.size();
  for (size_t i = 0; same && i < entries.size(); ++i) same = identities.count(entries[i].name) != 0;
  if (!same) return Error(srcDir + " has changed since it was examined; refusing to move it");
  for (const Listed& e : entries) TRY(refuseChanged(join(srcDir, e.name), identities[e.name]));
  for (const Listed& e : entries) {
    const std::string destPath = join(destDir, e.name);
    TRY(refuseTakenPlace(destPath));
    TRY(moveExamined(join(srcDir, e.name), identities[e.name], destPath));
  }
  return Error();
}

}  // namespace drelk
