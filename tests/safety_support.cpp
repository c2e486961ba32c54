// Support for the safety tests: unprivileged and interactive runs, the shim's settings.
#include "safety_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace drelk::testing {
namespace {

constexpr uid_t kNobody = 65534;

// Reads errno, so it must be called right after the failing call, before another one can change
// it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Only root needs to switch users. Anyone else is unprivileged already, and the helpers below then
// leave files and binary as they are.
bool dropsPrivileges() { return ::geteuid() == 0; }

// The name is removed at once and the file lives on through its descriptor, so nothing stays
// behind even if the test is killed.
int scratchFile() {
  char name[] = "/tmp/drelk-safety-io-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) fail("mkstemp");
  ::unlink(name);
  return fd;
}

// Rewinds first: a child that inherited the descriptor shares its offset, which its writes have
// moved to the end.
std::string slurp(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The binary under test as the unprivileged user can run it. The checkout
// may lie below a directory that user cannot search (a clone in /root), so
// that user runs a copy of its own in a scratch directory it can reach.
const std::string& unprivilegedBinary() {
  if (!dropsPrivileges()) return drelkBinary();
  static const TempDir scratch;
  // The static makes the copy once, on first use, and every later run shares it.
  static const std::string copy = [] {
    const std::string path = scratch / "drelk";
    writeFile(path, readFile(drelkBinary()), 0755);
    // Others need search permission on the directory as well as the mode of the file to run the
    // copy.
    if (::chmod(scratch.path().c_str(), 0755) != 0) fail("chmod " + scratch.path());
    return path;
  }();
  return copy;
}

// Death by a signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137. A wait
// interrupted by a signal is taken up again.
int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool canRunUnprivileged(std::string& reason) {
  if (!dropsPrivileges()) return true;
  // The probe runs once per process, and later calls judge the same result. The reason is set only
  // when the answer is false.
  static const RunResult probe = runUnprivileged({"--version"}, {}, "/", "");
  if (probe.status == 125) {
    reason = "cannot switch to user nobody (65534) here";
    return false;
  }
  if (probe.status != 0) {
    reason = "user nobody (65534) cannot run " + unprivilegedBinary() + " (status " +
             std::to_string(probe.status) + ")";
    return false;
  }
  return true;
}

// FTW_PHYS keeps the walk from following links, and lchown changes a link itself, so nothing a
// link leads to outside root changes owner. A failure returns -1, which ends the walk.
void giveToUnprivileged(const std::string& root) {
  if (!dropsPrivileges()) return;
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        return ::lchown(p, kNobody, kNobody) == 0 ? 0 : -1;
      },
      32, FTW_PHYS);
}

RunResult runUnprivileged(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& cwd,
                          const std::string& input) {
  return runProgram(unprivilegedBinary(), args, env, cwd, input, RunAs::unprivileged);
}

InteractiveRun::InteractiveRun(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& cwd) {
  int inPipe[2], outPipe[2];
  if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0) fail("pipe");
  // Errors go to a file and not a pipe: only the output is read while the program runs, and a full
  // pipe for errors would block it.
  err_ = scratchFile();
  // Prepared before the fork, which leaves the child only its descriptors and signals to set.
  const ProgramExec exec(drelkBinary(), args, env, cwd);
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  // The child must close the write end of its own input. Holding it, the program would never see
  // that input end, even after finish() closes the parent's copy.
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(err_, 2);
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    // Signals ignored by whatever started the tests (nohup, a shell's
    // background job) would stay ignored across exec.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    exec.run();
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // The parent has closed the ends the child uses. With the write end of the output still open
  // here, reading would never reach the end.
  in_ = inPipe[1];
  out_ = outPipe[0];
  ::signal(SIGPIPE, SIG_IGN);  // a program that ended early must not end the test
}

InteractiveRun::~InteractiveRun() {
  // finish() sets pid_ to -1 once it has waited, so a number the system may have given to another
  // process is not killed here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitExit(pid_);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

// The text must stand at the very end of all output so far, as a prompt does while the program
// waits for an answer. Text followed by more output does not count. Gives false after ten seconds
// or when the output ends.
bool InteractiveRun::waitFor(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The size is compared first, since the subtraction would wrap around while less than the text
  // has arrived.
  while (seen_.size() < text.size() || seen_.compare(seen_.size() - text.size(), text.size(), text) != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void InteractiveRun::send(const std::string& text) {
  // A short write counts as a failure too. With SIGPIPE ignored, writing to a program that has
  // ended throws here.
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("write");
}

void InteractiveRun::signal(int sig) {
  if (::kill(pid_, sig) != 0) fail("kill");
}

// Closing the input tells the program that no more answers come, then its output is read to the
// end. With seconds at 0 or less, poll gets -1 and waits without limit.
RunResult InteractiveRun::finish(int seconds) {
  ::close(in_);
  in_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool killed = false;
  for (;;) {
    int wait = -1;
    if (seconds > 0) {
      wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
      if (wait <= 0) {
        ::kill(pid_, SIGKILL);
        killed = true;
        break;
      }
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    seen_.append(buf, static_cast<size_t>(n));
  }
  RunResult r;
  r.status = waitExit(pid_);
  // Replaces the 137 of the SIGKILL above, so a run out of time differs from a program killed by
  // others.
  if (killed) r.status = -1;
  pid_ = -1;
  // Holds the output from the start, including what waitFor() has read.
  r.out = seen_;
  r.err = slurp(err_);
  return r;
}

bool haveWriteFaultShim() {
#ifdef DRELK_WRITE_FAULT_SHIM
  struct stat st;
  return ::stat(DRELK_WRITE_FAULT_SHIM, &st) == 0;
#else
  return false;
#endif
}

// Ask haveWriteFaultShim() first: the library's path is known only when the build defines it.
std::map<std::string, std::string> writeFaultEnv(const std::string& dir, size_t after,
                                                 const std::string& at, const std::string& mark) {
#ifdef DRELK_WRITE_FAULT_SHIM
  const std::string shim = DRELK_WRITE_FAULT_SHIM;
#else
  const std::string shim;
#endif
  return {{"LD_PRELOAD", shim},
          {"DRELK_FAULT_DIR", dir},
          {"DRELK_FAULT_AFTER", std::to_string(after)},
          {"DRELK_FAULT_AT", at},
          {"DRELK_FAULT_MARK", mark},
          // A sanitizer runtime loaded after the shim still works.
          {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}};
}

std::multiset<std::string> regularFileContents(const std::string& root) {
  // nftw takes a plain function, which cannot capture, so the callback reaches the result through
  // this pointer. Two threads must not run this at once.
  static std::multiset<std::string>* found = nullptr;
  std::multiset<std::string> out;
  found = &out;
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat* st, int flag, FTW*) {
        // FTW_F also covers devices and pipes, hence the second check. Names are ignored, and two
        // files with equal contents count twice.
        if (flag == FTW_F && S_ISREG(st->st_mode)) found->insert(readFile(p));
        return 0;
      },
      32, FTW_PHYS);
  found = nullptr;
  return out;
}

}  // namespace drelk::testing
