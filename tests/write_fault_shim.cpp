// A library preloaded into drelk by the safety tests (Linux and glibc only):
// it lets writes to regular files below one directory succeed for a number
// of bytes and then fail, the way a full disk does, or fails their fsync or
// close instead, or the fsync of the directory itself or one below it, or
// lets reads of such files succeed for a number of bytes and then fail, the
// way a failing disk does.
//
//   DRELK_FAULT_DIR    the directory whose files fail (required)
//   DRELK_FAULT_AFTER  bytes written (or read) there before writes (reads) fail
//                      (default 0)
//   DRELK_FAULT_AT     "write" (default: ENOSPC), "fsync" or "close" (EIO),
//                      "read" (EIO),
//                      "none" (no fault of its own, for DRELK_FAULT_SIGNAL),
//                      "dirfsync" (EIO for a directory's fsync),
//                      "short" (the first write there takes at most AFTER
//                      bytes and reports so; the rest go through whole),
//                      "hang" (a write there waits for ever, for a signal),
//                      "hold" (the first write there waits until the file
//                      DRELK_FAULT_RELEASE exists, then goes through),
//                      "holdcreate" (the first file or link named
//                      ".drelk-..." made there waits, once made, until the
//                      file DRELK_FAULT_RELEASE exists),
//                      "holdswap" (the first exchange of two names below
//                      DRELK_FAULT_DIR, or rename of a ".drelk-..." name
//                      onto one there, waits until DRELK_FAULT_RELEASE
//                      exists; once it is made, it creates MARK.swapped and
//                      waits until RELEASE.swapped exists, so that a test
//                      acts on both sides of the swap)
//   DRELK_FAULT_MARK   a file created when a fault is injected, so that a
//                      test can tell the shim from a binary that bypasses it
//   DRELK_FAULT_RELEASE  the file whose creation lets a held write through
//   DRELK_FAULT_NESTED   set: only the files in a directory below
//                        DRELK_FAULT_DIR fail, not those in it
//   DRELK_FAULT_NOSWAP   set: renameat2 that exchanges two names fails with
//                        EINVAL, as on a file system without the exchange
//   DRELK_FAULT_SIGNAL   "swap": SIGINT is sent to the process right after
//                        the first exchange of two names; "create": right
//                        after the first file or link named ".drelk-..." is
//                        made below DRELK_FAULT_DIR.
//   DRELK_FAULT_SIGNUM   the signal sent instead of SIGINT
//                        Sent to the process, as a terminal's interrupt is,
//                        so that any thread not holding it may take it; the
//                        call returns only a moment later, so that such a
//                        thread runs its handler before drelk goes on.
#undef _FORTIFY_SOURCE  // the replaced functions must not be inline wrappers
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__) && defined(__GLIBC__)

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using IntFn = int (*)(int);

struct Settings {
  const char* dir = nullptr;
  size_t dirLen = 0;
  unsigned long long after = 0;
  enum class At {
    write,
    fsync,
    close,
    dirfsync,
    shortWrite,
    hang,
    hold,
    holdCreate,
    holdSwap,
    read,
    none
  } at = At::write;
  enum class Signal { none, swap, create } signal = Signal::none;
  int signum = SIGINT;
  bool nested = false;
  const char* mark = nullptr;
  const char* release = nullptr;
};

const Settings& settings() {
  static const Settings s = [] {
    Settings out;
    out.dir = std::getenv("DRELK_FAULT_DIR");
    out.dirLen = out.dir != nullptr ? std::strlen(out.dir) : 0;
    if (const char* after = std::getenv("DRELK_FAULT_AFTER"))
      out.after = std::strtoull(after, nullptr, 10);
    if (const char* at = std::getenv("DRELK_FAULT_AT")) {
      if (std::strcmp(at, "fsync") == 0) out.at = Settings::At::fsync;
      if (std::strcmp(at, "close") == 0) out.at = Settings::At::close;
      if (std::strcmp(at, "dirfsync") == 0) out.at = Settings::At::dirfsync;
      if (std::strcmp(at, "short") == 0) out.at = Settings::At::shortWrite;
      if (std::strcmp(at, "hang") == 0) out.at = Settings::At::hang;
      if (std::strcmp(at, "hold") == 0) out.at = Settings::At::hold;
      if (std::strcmp(at, "holdcreate") == 0) out.at = Settings::At::holdCreate;
      if (std::strcmp(at, "holdswap") == 0) out.at = Settings::At::holdSwap;
      if (std::strcmp(at, "read") == 0) out.at = Settings::At::read;
      if (std::strcmp(at, "none") == 0) out.at = Settings::At::none;
    }
    if (const char* sig = std::getenv("DRELK_FAULT_SIGNAL")) {
      if (std::strcmp(sig, "swap") == 0) out.signal = Settings::Signal::swap;
      if (std::strcmp(sig, "create") == 0) out.signal = Settings::Signal::create;
    }
    if (const char* signum = std::getenv("DRELK_FAULT_SIGNUM")) out.signum = std::atoi(signum);
    out.nested = std::getenv("DRELK_FAULT_NESTED") != nullptr;
    out.mark = std::getenv("DRELK_FAULT_MARK");
    out.release = std::getenv("DRELK_FAULT_RELEASE");
    return out;
  }();
  return s;
}

unsigned long long written = 0;    // bytes let through to failing files so far
unsigned long long readSoFar = 0;  // bytes read from failing files so far
bool shortWriteDone = false;       // the one short write has been made
bool holdDone = false;             // the one held write or creation has been let through
bool signalSent = false;           // the one interrupt has been sent

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Whether fd is open on the failing directory or an entry below it, of the
// kind kindBits (S_IFREG or S_IFDIR).
bool below(int fd, mode_t kindBits) {
  const Settings& s = settings();
  if (s.dir == nullptr || s.dirLen == 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != kindBits) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  if (std::strncmp(path, s.dir, s.dirLen) != 0 || (path[s.dirLen] != '/' && path[s.dirLen] != '\0'))
    return false;
  return !s.nested || (path[s.dirLen] == '/' && std::strchr(path + s.dirLen + 1, '/') != nullptr);
}

// Whether fd is a regular file below the failing directory.
bool failing(int fd) { return below(fd, S_IFREG); }

void noteFault() {
  if (settings().mark == nullptr) return;
  const int fd = open(settings().mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) next<IntFn>("close")(fd);
}

// Sends the signal to the whole process once, when the call just made is
// the one DRELK_FAULT_SIGNAL names.
void interruptAfter(Settings::Signal call) {
  if (settings().signal != call || signalSent) return;
  signalSent = true;
  noteFault();
  kill(getpid(), settings().signum);
  usleep(100000);
}

// Waits until the file DRELK_FAULT_RELEASE, with suffix, exists.
void awaitRelease(const char* suffix = "") {
  if (settings().release == nullptr) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s%s", settings().release, suffix);
  struct stat st;
  while (stat(path, &st) != 0) usleep(10000);
}

// Whether path names a file that drelk makes beside another.
bool besideName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return std::strncmp(slash != nullptr ? slash + 1 : path, ".drelk-", 7) == 0;
}

bool createsExclusively(int flags) { return (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0; }

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

// The mode argument is read only when the flags say it was passed.
mode_t modeArg(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, unsigned int)) : 0;
}

// Whether path, as given, names an entry below the failing directory.
bool pathBelow(const char* path) {
  const Settings& s = settings();
  return s.dir != nullptr && s.dirLen != 0 && std::strncmp(path, s.dir, s.dirLen) == 0 &&
         path[s.dirLen] == '/';
}

// After a file or link named ".drelk-..." is made below the failing
// directory: the interrupt or the hold that waits for it.
void afterCreatingBeside() {
  interruptAfter(Settings::Signal::create);
  if (settings().at == Settings::At::holdCreate && !holdDone) {
    holdDone = true;
    noteFault();
    awaitRelease();
  }
}

int afterOpen(int fd, const char* path, int flags) {
  if (fd >= 0 && createsExclusively(flags) && besideName(path) && pathBelow(path)) {
    afterCreatingBeside();
  }
  return fd;
}

}  // namespace

#define DRELK_OPEN(name)                                    \
  extern "C" int name(const char* path, int flags, ...) {   \
    static const OpenFn real = next<OpenFn>(#name);         \
    va_list ap;                                             \
    va_start(ap, flags);                                    \
    const mode_t mode = modeArg(flags, ap);                 \
    va_end(ap);                                             \
    return afterOpen(real(path, flags, mode), path, flags); \
  }

#define DRELK_OPENAT(name)                                           \
  extern "C" int name(int dirFd, const char* path, int flags, ...) { \
    static const OpenAtFn real = next<OpenAtFn>(#name);              \
    va_list ap;                                                      \
    va_start(ap, flags);                                             \
    const mode_t mode = modeArg(flags, ap);                          \
    va_end(ap);                                                      \
    return afterOpen(real(dirFd, path, flags, mode), path, flags);   \
  }

DRELK_OPEN(open)
DRELK_OPEN(open64)
DRELK_OPENAT(openat)
DRELK_OPENAT(openat64)

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static const WriteFn realWrite = next<WriteFn>("write");
  const Settings::At at = settings().at;
  if (at == Settings::At::hang && failing(fd)) {
    noteFault();
    for (;;) pause();  // until a signal ends the process
  }
  if (at == Settings::At::hold && !holdDone && failing(fd)) {
    holdDone = true;
    noteFault();
    awaitRelease();
    return realWrite(fd, buf, count);
  }
  if (at == Settings::At::shortWrite && !shortWriteDone && count > settings().after &&
      failing(fd)) {
    shortWriteDone = true;
    noteFault();
    return realWrite(fd, buf, static_cast<size_t>(settings().after));
  }
  if (at != Settings::At::write || !failing(fd)) return realWrite(fd, buf, count);
  const unsigned long long room = written < settings().after ? settings().after - written : 0;
  if (room == 0 && count > 0) {
    noteFault();
    errno = ENOSPC;
    return -1;
  }
  // A write larger than the room left goes through in part, as on a disk
  // that fills up in the middle of it.
  const size_t now = count < room ? count : static_cast<size_t>(room);
  const ssize_t n = realWrite(fd, buf, now);
  if (n > 0) written += static_cast<unsigned long long>(n);
  return n;
}

using ReadFn = ssize_t (*)(int, void*, size_t);

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  static const ReadFn realRead = next<ReadFn>("read");
  if (settings().at != Settings::At::read || !failing(fd)) return realRead(fd, buf, count);
  const unsigned long long room = readSoFar < settings().after ? settings().after - readSoFar : 0;
  if (room == 0 && count > 0) {
    noteFault();
    errno = EIO;
    return -1;
  }
  // A read of more than is left goes through in part, as a read that ends
  // at a bad sector does.
  const ssize_t n = realRead(fd, buf, count < room ? count : static_cast<size_t>(room));
  if (n > 0) readSoFar += static_cast<unsigned long long>(n);
  return n;
}

namespace {

// "holdswap": whether this exchange, or this rename of a name made beside
// a place onto it, is the one to hold; it waits for the release before it.
bool holdsSwap(bool exchange, const char* from, const char* to) {
  if (settings().at != Settings::At::holdSwap || holdDone || !pathBelow(to)) return false;
  if (!exchange && !besideName(from)) return false;
  holdDone = true;
  noteFault();
  awaitRelease();
  return true;
}

// After the held swap: MARK.swapped, then the wait for RELEASE.swapped.
void heldAfterSwap() {
  if (settings().mark != nullptr) {
    char swapped[4096];
    std::snprintf(swapped, sizeof swapped, "%s.swapped", settings().mark);
    const int fd = open(swapped, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) next<IntFn>("close")(fd);
  }
  awaitRelease(".swapped");
}

}  // namespace

using RenameFn = int (*)(const char*, const char*);

extern "C" int rename(const char* from, const char* to) {
  static const RenameFn real = next<RenameFn>("rename");
  const bool held = holdsSwap(false, from, to);
  const int done = real(from, to);
  if (held) heldAfterSwap();
  return done;
}

using RenameAt2Fn = int (*)(int, const char*, int, const char*, unsigned);

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static const RenameAt2Fn real = next<RenameAt2Fn>("renameat2");
  constexpr unsigned kRenameExchange = 2;  // RENAME_EXCHANGE
  if ((flags & kRenameExchange) != 0 && std::getenv("DRELK_FAULT_NOSWAP") != nullptr) {
    noteFault();
    errno = EINVAL;
    return -1;
  }
  const bool held = holdsSwap((flags & kRenameExchange) != 0, from, to);
  const int done = real(fromDir, from, toDir, to, flags);
  if (held) heldAfterSwap();
  if (done == 0 && (flags & kRenameExchange) != 0) interruptAfter(Settings::Signal::swap);
  return done;
}

using SymlinkFn = int (*)(const char*, const char*);

extern "C" int symlink(const char* content, const char* path) {
  static const SymlinkFn real = next<SymlinkFn>("symlink");
  const int made = real(content, path);
  if (made == 0 && besideName(path) && pathBelow(path)) afterCreatingBeside();
  return made;
}

extern "C" int fsync(int fd) {
  static const IntFn realFsync = next<IntFn>("fsync");
  if ((settings().at == Settings::At::fsync && failing(fd)) ||
      (settings().at == Settings::At::dirfsync && below(fd, S_IFDIR))) {
    noteFault();
    errno = EIO;
    return -1;
  }
  return realFsync(fd);
}

extern "C" int close(int fd) {
  static const IntFn realClose = next<IntFn>("close");
  if (settings().at == Settings::At::close && failing(fd)) {
    realClose(fd);
    noteFault();
    errno = EIO;
    return -1;
  }
  return realClose(fd);
}

#endif
