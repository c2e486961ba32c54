// A library preloaded into drelk (Linux and glibc only): it counts the calls
// that reach an entry by a path (open, open64, openat, openat64, openat2
// through syscall, stat, lstat, fstatat, readlink, readlinkat), and the
// elements of those paths, which the system resolves one by one.
//
//   DRELK_CALLS_LOG  a file that gets one line when the process ends:
//                    "calls N elements M"
//
// The shim's own bookkeeping uses system calls directly, never the functions
// it replaces.
#undef _FORTIFY_SOURCE  // the replaced functions must not be inline wrappers
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#if defined(__linux__) && defined(__GLIBC__)

namespace {

// The search makes its calls on several threads.
std::atomic<unsigned long> calls{0};
std::atomic<unsigned long> elements{0};

void count(const char* path) {
  unsigned long n = 0;
  bool inElement = false;
  for (const char* p = path; p != nullptr && *p != '\0'; ++p) {
    if (*p == '/') {
      inElement = false;
    } else if (!inElement) {
      inElement = true;
      ++n;
    }
  }
  calls.fetch_add(1, std::memory_order_relaxed);
  elements.fetch_add(n, std::memory_order_relaxed);
}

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

__attribute__((destructor)) void writeLog() {
  const char* path = std::getenv("DRELK_CALLS_LOG");
  if (path == nullptr || *path == '\0') return;
  char line[96];
  char* end = putNumber(putText(line, "calls "), calls.load());
  end = putNumber(putText(end, " elements "), elements.load());
  *end++ = '\n';
  const long fd =
      syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, static_cast<size_t>(end - line));
  syscall(SYS_close, fd);
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using StatFn = int (*)(const char*, struct stat*);
using StatAtFn = int (*)(int, const char*, struct stat*, int);
using ReadLinkFn = ssize_t (*)(const char*, char*, size_t);
using ReadLinkAtFn = ssize_t (*)(int, const char*, char*, size_t);
using SyscallFn = long (*)(long, ...);

}  // namespace

extern "C" int __open_2(const char* path, int flags);
extern "C" int __open64_2(const char* path, int flags);
extern "C" int __openat_2(int dirFd, const char* path, int flags);

// The mode argument is read only when the flags say it was passed.
#define DRELK_MODE_ARG(mode)                              \
  mode_t mode = 0;                                        \
  if (takesMode(flags)) {                                 \
    va_list ap;                                           \
    va_start(ap, flags);                                  \
    mode = static_cast<mode_t>(va_arg(ap, unsigned int)); \
    va_end(ap);                                           \
  }

#define DRELK_OPEN(name)                                  \
  extern "C" int name(const char* path, int flags, ...) { \
    static const OpenFn real = next<OpenFn>(#name);       \
    DRELK_MODE_ARG(mode)                                  \
    count(path);                                          \
    return real(path, flags, mode);                       \
  }

#define DRELK_OPENAT(name)                                           \
  extern "C" int name(int dirFd, const char* path, int flags, ...) { \
    static const OpenAtFn real = next<OpenAtFn>(#name);              \
    DRELK_MODE_ARG(mode)                                             \
    count(path);                                                     \
    return real(dirFd, path, flags, mode);                           \
  }

DRELK_OPEN(open)
DRELK_OPEN(open64)
DRELK_OPENAT(openat)
DRELK_OPENAT(openat64)

extern "C" int __open_2(const char* path, int flags) {
  static const OpenFn real = next<OpenFn>("__open_2");
  count(path);
  return real(path, flags);
}
extern "C" int __open64_2(const char* path, int flags) {
  static const OpenFn real = next<OpenFn>("__open64_2");
  count(path);
  return real(path, flags);
}
extern "C" int __openat_2(int dirFd, const char* path, int flags) {
  static const OpenAtFn real = next<OpenAtFn>("__openat_2");
  count(path);
  return real(dirFd, path, flags);
}

extern "C" int stat(const char* path, struct stat* st) {
  static const StatFn real = next<StatFn>("stat");
  count(path);
  return real(path, st);
}
extern "C" int lstat(const char* path, struct stat* st) {
  static const StatFn real = next<StatFn>("lstat");
  count(path);
  return real(path, st);
}
extern "C" int fstatat(int dirFd, const char* path, struct stat* st, int flags) {
  static const StatAtFn real = next<StatAtFn>("fstatat");
  count(path);
  return real(dirFd, path, st, flags);
}

extern "C" ssize_t readlink(const char* path, char* buf, size_t size) {
  static const ReadLinkFn real = next<ReadLinkFn>("readlink");
  count(path);
  return real(path, buf, size);
}
extern "C" ssize_t readlinkat(int dirFd, const char* path, char* buf, size_t size) {
  static const ReadLinkAtFn real = next<ReadLinkAtFn>("readlinkat");
  count(path);
  return real(dirFd, path, buf, size);
}

// openat2 has no wrapper in glibc: drelk calls it through syscall.
extern "C" long syscall(long number, ...) {
  static const SyscallFn real = next<SyscallFn>("syscall");
  va_list ap;
  va_start(ap, number);
  long args[6];
  for (long& arg : args) arg = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_openat2
  if (number == SYS_openat2) count(reinterpret_cast<const char*>(args[1]));
#endif
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

#endif
