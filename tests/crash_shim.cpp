// A library preloaded into drelk by the crash tests (Linux and glibc only):
// it counts the calls that change the file system or end a write (open,
// openat, rename, renameat, renameat2, link, linkat, unlink, unlinkat,
// remove, rmdir, write, fsync, fdatasync, symlink, symlinkat, mkdir,
// mkdirat, close) and
// ends the process with SIGKILL right before the Nth, as kill -9 or a power
// cut would: nothing of drelk runs after it.
//
//   DRELK_CRASH_AT   N, the call to die at (1 is the first); unset or 0: never
//   DRELK_CRASH_LOG  a file that gets one line: "killed at N NAME" just
//                    before the kill, or "completed COUNT" when the process
//                    ends on its own, so that a test knows the shim was
//                    loaded and when N has passed the last call
//
// The shim's own bookkeeping uses system calls directly, never the functions
// it replaces.
#undef _FORTIFY_SOURCE  // the replaced functions must not be inline wrappers
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__) && defined(__GLIBC__)

namespace {

// Counted calls so far. The stale-link search makes its calls on several
// threads, so each call takes its own number: exactly one is the Nth.
std::atomic<unsigned long> calls{0};

unsigned long crashAt() {
  static const unsigned long at = [] {
    const char* text = std::getenv("DRELK_CRASH_AT");
    return text != nullptr ? std::strtoul(text, nullptr, 10) : 0UL;
  }();
  return at;
}

// Appends the decimal digits of n.
char* putNumber(char* out, unsigned long n) {
  char digits[24];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (len > 0) *out++ = digits[--len];
  return out;
}

char* putText(char* out, const char* text) {
  const size_t len = std::strlen(text);
  std::memcpy(out, text, len);
  return out + len;
}

// Writes the one line of the log, replacing what a run before left there.
void writeLog(const char* what, unsigned long n, const char* name) {
  const char* path = std::getenv("DRELK_CRASH_LOG");
  if (path == nullptr || *path == '\0') return;
  char line[128];
  char* end = putNumber(putText(line, what), n);
  if (name != nullptr) end = putText(putText(end, " "), name);
  *end++ = '\n';
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, static_cast<size_t>(end - line));
  syscall(SYS_close, fd);
}

// Counts one call of name and dies when it is the chosen one.
void beforeCall(const char* name) {
  const unsigned long n = calls.fetch_add(1) + 1;
  if (n != crashAt()) return;
  writeLog("killed at ", n, name);
  raise(SIGKILL);
}

__attribute__((destructor)) void reportCompleted() { writeLog("completed ", calls.load(), nullptr); }

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using PathFn = int (*)(const char*);
using AtPathFn = int (*)(int, const char*, int);
using TwoPathFn = int (*)(const char*, const char*);
using RenameAtFn = int (*)(int, const char*, int, const char*);
using RenameAt2Fn = int (*)(int, const char*, int, const char*, unsigned);
using SymlinkAtFn = int (*)(const char*, int, const char*);
using LinkAtFn = int (*)(int, const char*, int, const char*, int);
using MkdirFn = int (*)(const char*, mode_t);
using MkdirAtFn = int (*)(int, const char*, mode_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using FdFn = int (*)(int);

}  // namespace

// The checked variants of open that fortified builds call.
extern "C" int __open_2(const char* path, int flags);
extern "C" int __open64_2(const char* path, int flags);
extern "C" int __openat_2(int dirFd, const char* path, int flags);

// The mode argument is read only when the flags say it was passed; this
// stands in a variadic function whose last named parameter is flags.
#define DRELK_MODE_ARG(mode)                                \
  mode_t mode = 0;                                          \
  if (takesMode(flags)) {                                   \
    va_list ap;                                             \
    va_start(ap, flags);                                    \
    mode = static_cast<mode_t>(va_arg(ap, unsigned int));   \
    va_end(ap);                                             \
  }

#define DRELK_OPEN(name)                                  \
  extern "C" int name(const char* path, int flags, ...) { \
    static const OpenFn real = next<OpenFn>(#name);       \
    DRELK_MODE_ARG(mode)                                  \
    beforeCall(#name);                                    \
    return real(path, flags, mode);                       \
  }

#define DRELK_OPENAT(name)                                           \
  extern "C" int name(int dirFd, const char* path, int flags, ...) { \
    static const OpenAtFn real = next<OpenAtFn>(#name);              \
    DRELK_MODE_ARG(mode)                                             \
    beforeCall(#name);                                               \
    return real(dirFd, path, flags, mode);                           \
  }

DRELK_OPEN(open)
DRELK_OPEN(open64)
DRELK_OPENAT(openat)
DRELK_OPENAT(openat64)

extern "C" int __open_2(const char* path, int flags) {
  static const OpenFn real = next<OpenFn>("__open_2");
  beforeCall("open");
  return real(path, flags);
}
extern "C" int __open64_2(const char* path, int flags) {
  static const OpenFn real = next<OpenFn>("__open64_2");
  beforeCall("open");
  return real(path, flags);
}
extern "C" int __openat_2(int dirFd, const char* path, int flags) {
  static const OpenAtFn real = next<OpenAtFn>("__openat_2");
  beforeCall("openat");
  return real(dirFd, path, flags);
}

extern "C" int rename(const char* from, const char* to) {
  static const TwoPathFn real = next<TwoPathFn>("rename");
  beforeCall("rename");
  return real(from, to);
}
extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static const RenameAtFn real = next<RenameAtFn>("renameat");
  beforeCall("renameat");
  return real(fromDir, from, toDir, to);
}
extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static const RenameAt2Fn real = next<RenameAt2Fn>("renameat2");
  beforeCall("renameat2");
  return real(fromDir, from, toDir, to, flags);
}

// A move that must not replace anything may be a link and an unlink.
extern "C" int link(const char* from, const char* to) {
  static const TwoPathFn real = next<TwoPathFn>("link");
  beforeCall("link");
  return real(from, to);
}
extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  static const LinkAtFn real = next<LinkAtFn>("linkat");
  beforeCall("linkat");
  return real(fromDir, from, toDir, to, flags);
}

extern "C" int unlink(const char* path) {
  static const PathFn real = next<PathFn>("unlink");
  beforeCall("unlink");
  return real(path);
}
extern "C" int unlinkat(int dirFd, const char* path, int flags) {
  static const AtPathFn real = next<AtPathFn>("unlinkat");
  beforeCall("unlinkat");
  return real(dirFd, path, flags);
}
// glibc's remove calls its own unlink and rmdir, which no preload reaches.
extern "C" int remove(const char* path) {
  static const PathFn real = next<PathFn>("remove");
  beforeCall("remove");
  return real(path);
}
extern "C" int rmdir(const char* path) {
  static const PathFn real = next<PathFn>("rmdir");
  beforeCall("rmdir");
  return real(path);
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static const WriteFn real = next<WriteFn>("write");
  beforeCall("write");
  return real(fd, buf, count);
}
extern "C" int fsync(int fd) {
  static const FdFn real = next<FdFn>("fsync");
  beforeCall("fsync");
  return real(fd);
}
extern "C" int fdatasync(int fd) {
  static const FdFn real = next<FdFn>("fdatasync");
  beforeCall("fdatasync");
  return real(fd);
}
extern "C" int close(int fd) {
  static const FdFn real = next<FdFn>("close");
  beforeCall("close");
  return real(fd);
}

extern "C" int symlink(const char* content, const char* path) {
  static const TwoPathFn real = next<TwoPathFn>("symlink");
  beforeCall("symlink");
  return real(content, path);
}
extern "C" int symlinkat(const char* content, int dirFd, const char* path) {
  static const SymlinkAtFn real = next<SymlinkAtFn>("symlinkat");
  beforeCall("symlinkat");
  return real(content, dirFd, path);
}
extern "C" int mkdir(const char* path, mode_t mode) {
  static const MkdirFn real = next<MkdirFn>("mkdir");
  beforeCall("mkdir");
  return real(path, mode);
}
extern "C" int mkdirat(int dirFd, const char* path, mode_t mode) {
  static const MkdirAtFn real = next<MkdirAtFn>("mkdirat");
  beforeCall("mkdirat");
  return real(dirFd, path, mode);
}

#endif
