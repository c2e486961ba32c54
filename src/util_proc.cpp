// Starting a program and waiting for it: the fork, the child's signal
// state, the search of $PATH and the wait.
#include "util_proc.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "util_sys.h"

extern char** environ;

namespace drelk {
namespace {

// What the child tells the parent through its pipe when it cannot go on.
struct ChildFailure {
  int stage;  // 0: entering the directory, 1: executing
  int err;
};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path the child executes name by, relative ones taken from dir once
// the child has entered it; none when $PATH has no such program.
std::optional<std::string> programPath(const std::string& name, const std::string& dir) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string entry =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (entry.empty()) entry = ".";
    const std::string candidate = entry + "/" + name;
    if (isExecutableFile(candidate[0] == '/' ? candidate : dir + "/" + candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// This process's environment with each of env set over it.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : env) replaced = replaced || name == key;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void becomeProgram(const char* dir, const char* program, char* const* argv,
                                char* const* envp, int report) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction act {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);  // fails, harmlessly, for the signals the C library keeps
  }
  sigset_t none;
  sigemptyset(&none);
  ChildFailure failed{0, 0};
  if (::chdir(dir) == 0) {
    failed.stage = 1;
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
  }
  failed.err = errno;
  (void)!::write(report, &failed, sizeof failed);
  ::_exit(127);
}

}  // namespace

Result<ProgramEnd> runAndWait(const std::vector<std::string>& argv, const std::string& dir,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return Error("no program to run");
  const std::optional<std::string> program = programPath(argv[0], dir);
  if (!program) return Error(argv[0] + ": not found");
  std::vector<std::string> args = argv;
  std::vector<std::pair<std::string, std::string>> vars = env;
  if (!dir.empty() && dir[0] == '/') vars.emplace_back("PWD", dir);  // as a shell's cd sets it
  std::vector<std::string> environment = environmentWith(vars);
  const std::vector<char*> argp = pointersTo(args);
  const std::vector<char*> envp = pointersTo(environment);

  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return Error("pipe: " + describeErrno(errno));
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);
  ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(writeEnd.get(), F_SETFD, FD_CLOEXEC);

  // Every signal is held from before the fork until the child has reset
  // them all, so that none reaches a handler of drelk's in the child.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0)
    becomeProgram(dir.c_str(), program->c_str(), argp.data(), envp.data(), writeEnd.get());
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Error("fork: " + describeErrno(forkErr));
  (void)writeEnd.close("pipe");

  ChildFailure failed{};
  ssize_t got;
  do {
    got = ::read(readEnd.get(), &failed, sizeof failed);
  } while (got < 0 && errno == EINTR);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno("waitpid", argv[0], errno);
  }
  if (got == static_cast<ssize_t>(sizeof failed)) {
    return Error((failed.stage == 0 ? dir : argv[0]) + ": " + describeErrno(failed.err));
  }
  ProgramEnd end;
  if (WIFSIGNALED(wstatus)) {
    end.killed = true;
    end.signal = WTERMSIG(wstatus);
  } else {
    end.status = WEXITSTATUS(wstatus);
  }
  return end;
}

}  // namespace drelk
