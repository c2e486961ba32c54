// The process and its machine: the ending signals, threads, limits, the machine's names.
#include "util_host.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifdef __APPLE__
#include <uuid/uuid.h>
#endif

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "util_sys.h"

namespace drelk {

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
  // The size is only a hint, and -1 where the system names none; the loop then starts at 1024
  // bytes and doubles on ERANGE, 1024, 2048 and so on, giving up once 1048576 bytes are still too
  // few.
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
    // A user id without an entry is no error to getpwuid_r: it returns 0 and leaves found null.
    if (err != 0 || found == nullptr) return std::nullopt;
    return std::string(found->pw_name);
  }
}

// ---- The signals that end a command ----

namespace {

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler may only make async-signal-safe calls, so the names live
// ready in static buffers: a temporary file, its note, and the note of the
// work it serves.
constexpr int kArmedAtMost = 3;
char armedPaths[kArmedAtMost][PATH_MAX];
// A nonzero flag means the path in the same slot is complete. The handler can interrupt the code
// that changes these, hence volatile sig_atomic_t.
volatile sig_atomic_t armed[kArmedAtMost] = {};

constexpr int kDirsAtMost = 4;
char armedDirs[kDirsAtMost][PATH_MAX];
volatile sig_atomic_t armedDirCount = 0;

// Files go before directories, since rmdir takes only empty ones. The default action is put back
// before the raise, so the process still ends by the signal it was sent and its parent sees that.
void removeArmedAndDie(int sig) {
  for (int i = 0; i < kArmedAtMost; ++i) {
    if (armed[i] != 0) ::unlink(armedPaths[i]);
  }
  // Directories go in the order they were given, so an inner one must be listed before its parent.
  // The first that cannot be removed ends the loop.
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
    // The first call only asks for the present action. A signal ignored from the start, as SIGHUP
    // is under nohup, stays ignored.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = removeArmedAndDie;
    // Blocks the other ending signals while the handler runs, so that a SIGTERM during a SIGINT
    // cannot start the removal a second time.
    act.sa_mask = endingSet();
    ::sigaction(sig, &act, nullptr);
  }
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld() {
  const sigset_t ending = endingSet();
  ::pthread_sigmask(SIG_BLOCK, &ending, &old_);
}

// Puts back the earlier mask rather than unblocking, so a hold inside another leaves the signals
// blocked until the outer one ends. A signal that came meanwhile is delivered once it is
// unblocked.
EndingSignalsHeld::~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void armRemovalOnSignal(const std::string& path) {
  catchEndingSignals();
  // A path with no room for its closing NUL is left unarmed, without a word to the caller; so is
  // one that finds all slots taken.
  if (path.size() >= sizeof armedPaths[0]) return;
  for (int i = 0; i < kArmedAtMost; ++i) {
    if (armed[i] != 0) continue;
    // The path is copied before the flag goes up, because a signal between the two steps must not
    // unlink a half-written name.
    std::memcpy(armedPaths[i], path.c_str(), path.size() + 1);
    armed[i] = 1;
    return;
  }
}

void disarmRemovalOnSignal(const std::string& path) {
  for (int i = 0; i < kArmedAtMost; ++i) {
    // Clears every slot holding this path, so one call undoes arming it twice.
    if (armed[i] != 0 && path == armedPaths[i]) armed[i] = 0;
  }
}

void disarmRemovalOnSignal() {
  for (int i = 0; i < kArmedAtMost; ++i) armed[i] = 0;
}

void removeEmptyDirectoriesOnSignal(const std::vector<std::string>& dirs) {
  catchEndingSignals();
  // The count drops to 0 before the names are overwritten and rises only when they are whole; a
  // signal in between removes no directory. A call replaces the former list, and an empty one
  // clears it.
  armedDirCount = 0;
  int n = 0;
  for (const std::string& dir : dirs) {
    // Stops at the first name that does not fit instead of skipping it: with inner directories
    // first, the later ones would not be empty anyway.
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
  // An empty file and a failed read both give "". One read is enough for a short line; anything
  // past 255 bytes is dropped.
  if (n <= 0) return "";
  std::string line(buf, static_cast<size_t>(n));
  return line.substr(0, line.find('\n'));
}

}  // namespace
#endif

// Tries the sources in turn and marks the answer with its kind, so a host name can never equal an
// id of the same text. The result is "" when none answers.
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
  // Zeroed and filled to one byte less than its size, so even a name cut short ends in a NUL.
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

// The source is marked as not running, so its destructor does not join a thread that now belongs
// to the new object.
Thread::Thread(Thread&& other) noexcept
    : start_(std::move(other.start_)), running_(std::exchange(other.running_, false)) {}

// Waits for the body to return, since start_, which the thread runs from, is freed right after.
Thread::~Thread() { join(); }

void Thread::join() {
  // Makes a second join, or one on a Thread never started or moved from, do nothing.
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
    // With the ending signals blocked here, the new thread inherits them blocked, and they are
    // left to threads that have them open. The hold ends with this block.
    err = ::pthread_create(&thread.start_->id, &attr, runThread, &thread.start_->body);
  }
  ::pthread_attr_destroy(&attr);
  // running_ is still false here, so the destructor of thread does not join an id that was never
  // set.
  if (err != 0) return Error("cannot start a thread: " + describeErrno(err));
  thread.running_ = true;
  return thread;
}

size_t usableProcessors() {
  size_t cpus = std::thread::hardware_concurrency();
#if defined(DRELK_LINUX_CALLS)
  cpu_set_t set;
  // Counts the processors this process may run on, which can be fewer than the machine has. On
  // failure the earlier count stands.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
#endif
  // hardware_concurrency may return 0 when it cannot tell.
  return std::max<size_t>(cpus, 1);
}

std::optional<std::uint64_t> descriptorLimit() {
  struct rlimit limit;
  // No limit and an unreadable limit give the same answer, none.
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
  // The first number in statm is the total size in pages: 25000 pages of 4096 bytes make
  // 102400000.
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
  // Unsigned subtraction would wrap to a huge number if use has passed the limit, so that case
  // gives 0. Where use is unknown it counts as 0, and the whole limit is returned.
  return used < total ? total - used : 0;
}

std::optional<long> threadBlockReads() {
#if defined(RUSAGE_THREAD) && defined(DRELK_LINUX_CALLS)
  struct rusage usage;
  // A running total for the calling thread alone, so only the difference between two calls on the
  // same thread measures a piece of work.
  if (::getrusage(RUSAGE_THREAD, &usage) == 0) return usage.ru_inblock;
#endif
  return std::nullopt;
}

}  // namespace drelk
