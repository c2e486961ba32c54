// Helpers shared by the tests: fixtures in the notation of tree(), captures, runs.
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <lua.hpp>

#include "config.h"
#include "util.h"

namespace drelk::testing {
namespace {

// Reads errno for the message, so it has to be called straight after the system call that failed,
// before another call can overwrite errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An empty TMPDIR counts as unset.
std::string tmpBase() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// Works on the text alone: "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".". The last two
// are where the recursion of makeDirs stops.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string escapeNewlines(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// s with each "\\n" turned back into a line feed.
std::string unescapeNewlines(const std::string& s) { return replaceAll(s, "\\n", "\n"); }

// Goes depth first: a directory's line is followed at once by what is below it, and names are
// sorted within one directory. So "d a" and "f a/b" both come before "f a.txt".
void listTree(const std::string& root, const std::string& rel, std::vector<std::string>& lines) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  std::vector<std::string> names;
  // The names are collected and the directory closed before the recursion, so the depth of a tree
  // costs no open descriptors here.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  } else {
    fail("opendir " + dir);
  }
  // readdir gives names in no fixed order; without the sort two equal trees could be listed
  // differently.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + r;
    struct stat st;
    // lstat reports a link itself. A link to a directory is therefore listed and not entered, and
    // a link that points back up the tree cannot cause an endless walk.
    if (lstat(full.c_str(), &st) != 0) fail("lstat " + full);
    if (S_ISDIR(st.st_mode)) {
      lines.push_back("d " + r);
      listTree(root, r, lines);
    } else if (S_ISLNK(st.st_mode)) {
      lines.push_back("l " + r + " -> " + readLink(full));
    } else if (S_ISFIFO(st.st_mode)) {
      lines.push_back("p " + r);  // never opened: a read would wait for a writer
    } else if (S_ISSOCK(st.st_mode)) {
      lines.push_back("s " + r);
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      lines.push_back("c " + r);
    } else {
      char mode[8];
      // The mask keeps the setuid, setgid and sticky bits. The width is a fixed four octal digits,
      // as 0644 or 4755, because plant() cuts exactly four characters for the mode.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      lines.push_back("f " + r + " " + mode + " " + escapeNewlines(readFile(full)));
    }
  }
}

std::string slurpFd(int fd) {
  std::string out;
  char buf[65536];
  // The offset is shared by all duplicates of a descriptor and stands wherever the last write left
  // it, so without this rewind a file just written would read as empty.
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop as the end of the file does, and what was read until then is
    // returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int tempFile() {
  std::string templ = tmpBase() + "/drelk-io-XXXXXX";
  // mkstemp writes the chosen name over the X's in place, so templ names the real file when it is
  // unlinked below.
  int fd = mkstemp(templ.data());
  if (fd < 0) fail("mkstemp");
  // The file has no name from here on and lives as long as a descriptor to it is open, so there is
  // nothing to clean up, even when a test crashes.
  unlink(templ.c_str());
  return fd;
}

}  // namespace

::testing::AssertionResult isOk(const Error& error) {
  if (error.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << error.message();
}

TempDir::TempDir() {
  std::string templ = tmpBase() + "/drelk-test-XXXXXX";
  if (!mkdtemp(templ.data())) fail("mkdtemp");
  // Resolve the base so paths compare equal to what the program computes.
  char resolved[PATH_MAX];
  if (!realpath(templ.c_str(), resolved)) fail("realpath");
  path_ = resolved;
}

TempDir::~TempDir() { removeAll(path_); }

void makeDirs(const std::string& path) {
  // These end the recursion: parentOf leads an absolute path to "/" and a relative one to ".".
  if (path.empty() || path == "/" || path == ".") return;
  struct stat st;
  // stat follows links, so a symlink to a directory is accepted as the directory.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  makeDirs(parentOf(path));
  // EEXIST also comes up for a path with a trailing slash: parentOf("a/b/") is "a/b", which the
  // recursive call has just made.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + path);
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  makeDirs(parentOf(path));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("open " + path);
  if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    fail("write " + path);
  }
  close(fd);
  // The mode given to open is cut by the umask and has no effect on a file that already exists;
  // chmod sets it exactly in both cases.
  if (chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

std::string readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) fail("open " + path);
  std::string out = slurpFd(fd);
  close(fd);
  return out;
}

// The content is stored as it is and need not name anything that exists, so dangling links can be
// made. A path already taken makes it throw.
void makeLink(const std::string& content, const std::string& path) {
  makeDirs(parentOf(path));
  if (symlink(content.c_str(), path.c_str()) != 0) fail("symlink " + path);
}

std::string readLink(const std::string& path) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) fail("readlink " + path);
  // readlink does not end the text with a null byte, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

// A dangling link counts as existing, since lstat does not look at its target.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) fail("lstat " + path);
  return st.st_mode & 07777;
}

void removeAll(const std::string& path) {
  // Directories made unreadable by a test are opened up again first.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int flag, FTW*) {
        if (flag == FTW_D || flag == FTW_DNR) chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      32, FTW_PHYS);
  // FTW_DEPTH hands over a directory after its contents, as remove() takes a directory only when
  // it is empty. A failing remove() returns nonzero, which stops the walk; the result is ignored,
  // so a path that does not exist is no error.
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 32,
      FTW_PHYS | FTW_DEPTH);
}

std::string makeChain(const std::string& dir, const std::string& name, int levels,
                      const std::vector<std::pair<std::string, std::string>>& links) {
  makeDirs(dir);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  std::string path = dir;
  // Each step names one component relative to the directory above it, so the system's limit on
  // path length does not matter. The parent is closed once the child is open. With dir "/t", name
  // "d" and 3 levels the result is "/t/d/d/d".
  for (int i = 0; i < levels && fd >= 0; ++i) {
    // The result is not checked: a directory that already exists is fine, and another failure
    // shows when openat finds nothing to open.
    mkdirat(fd, name.c_str(), 0755);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    path += "/" + name;
  }
  EXPECT_GE(fd, 0) << "making " << dir;
  for (const auto& [linkName, content] : links) {
    EXPECT_EQ(symlinkat(content.c_str(), fd, linkName.c_str()), 0) << "linking " << linkName;
  }
  if (fd >= 0) close(fd);
  return path;
}

namespace {

// Removes name in the directory open at dirFd with all below it.
void removeAt(int dirFd, const char* name) {
  // This is enough for files, links, pipes and sockets. It fails on a directory, which is then
  // opened and emptied below.
  if (unlinkat(dirFd, name, 0) == 0) return;
  const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return;
  // Removing the entries needs write and search permission, which a test may have taken away.
  fchmod(fd, 0700);
  // The stream takes over fd, so closedir closes it. It stays open during the recursion because
  // the entries are named relative to it; one descriptor is thus in use per level.
  if (DIR* dir = fdopendir(fd)) {
    // The names are gathered first, so that the directory does not change while it is being read.
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    for (const std::string& n : names) removeAt(dirfd(dir), n.c_str());
    closedir(dir);
  }
  unlinkat(dirFd, name, AT_REMOVEDIR);
}

}  // namespace

// A relative path is taken from the current directory. The path itself must still fit the system's
// limit; what lies below it may be longer.
void removeDeep(const std::string& path) { removeAt(AT_FDCWD, path.c_str()); }

// The root itself gets no line, so an empty directory gives an empty string.
std::string tree(const std::string& root) {
  std::vector<std::string> lines;
  listTree(root, "", lines);
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

void plant(const std::string& root, const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Skips the type letter and its blank; the positions found next count from the start of rest.
    const std::string rest = line.size() > 2 ? line.substr(2) : "";
    const size_t space = rest.find(' ');
    const size_t arrow = rest.find(" -> ");
    if (line.rfind("d ", 0) == 0) {
      makeDirs(root + "/" + rest);
    } else if (line.rfind("f ", 0) == 0 && space != std::string::npos) {
      // The first blank ends the name, so a file name here cannot hold one. For "f a/b 0644 hi",
      // rest is "a/b 0644 hi" and space is 3: the mode is the four characters from 4, the content
      // starts at 9. When nothing follows the mode, the file is made empty.
      const std::string mode = rest.substr(space + 1, 4);
      const std::string content = rest.size() > space + 6 ? rest.substr(space + 6) : "";
      writeFile(root + "/" + rest.substr(0, space), unescapeNewlines(content),
                static_cast<mode_t>(std::stoul(mode, nullptr, 8)));
    } else if (line.rfind("l ", 0) == 0 && arrow != std::string::npos) {
      // The arrow with its blanks is four characters: in "x -> y" it stands at 1, and the content
      // starts at 5.
      makeLink(rest.substr(arrow + 4), root + "/" + rest.substr(0, arrow));
    } else if (line.rfind("p ", 0) == 0) {
      makeDirs(parentOf(root + "/" + rest));
      if (mkfifo((root + "/" + rest).c_str(), 0644) != 0) fail("mkfifo " + rest);
    } else {
      // Lines for sockets and device nodes end here too, although tree() can print them.
      throw std::runtime_error("plant: not a line of tree(): " + line);
    }
  }
}

std::string lines(const std::vector<std::string>& each) {
  std::string out;
  for (const auto& line : each) out += line + "\n";
  return out;
}

// The sanitizers' type check opens a pipe the first time it meets a dynamic
// type, which such a limit refuses: the one a failing search meets, an
// Error's shared state, is met here first.
rlim_t limitLeaving(int free) {
  {
    const Error met("met");
    const Error copy = met;
    (void)copy;
  }
  for (int fd = 0;; ++fd) {
    // Counts free descriptor numbers upwards and returns the one after the last that may be used.
    // With 0 to 2 open and free at 2, numbers 3 and 4 use up the count and 5 is returned, a limit
    // under which 3 and 4 can still be opened.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && free-- == 0) return static_cast<rlim_t>(fd);
  }
}

// The name is kept as a pointer, so it must outlive this object, as a string literal does. The old
// value is copied before the change, since setenv may invalidate what getenv returned. An old_
// without a value means the variable was unset, which differs from empty.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

// PWD is changed first, by the member pwd_. If the body throws, that member is still destroyed and
// puts PWD back.
ScopedCwd::ScopedCwd(const std::string& dir) : pwd_("PWD", dir) {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) fail("getcwd");
  old_ = buf;
  if (chdir(dir.c_str()) != 0) fail("chdir " + dir);
}

ScopedCwd::~ScopedCwd() {
  if (chdir(old_.c_str()) != 0) std::abort();  // every later test would run elsewhere
}

ScopedMount::ScopedMount(const std::string& path, const std::string& source, bool readOnly)
    : path_(path) {
#ifdef __linux__
  const int made = source.empty() ? mount("none", path.c_str(), "tmpfs", 0, nullptr)
                                  : mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr);
  mounted_ = made == 0;
  // A bind mount ignores the read-only flag when it is made, so it takes a second call to remount
  // it. If that call fails, mounted_ stays true: error() is set, and the destructor still
  // unmounts.
  if (mounted_ && readOnly &&
      mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  // When the first mount failed, the condition above stopped at mounted_, so errno is still the
  // one from that mount.
  if (!mounted_) error_ = std::strerror(errno);
#else
  (void)source;
  (void)readOnly;
  error_ = "mounts are tested on Linux only";
#endif
}

ScopedMount::~ScopedMount() {
#ifdef __linux__
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
#else
  (void)mounted_;  // never mounted here
#endif
}

// The mask belongs to the whole process, and umask returns the previous one as it sets the new.
ScopedUmask::ScopedUmask(mode_t mask) : old_(umask(mask)) {}
ScopedUmask::~ScopedUmask() { umask(old_); }

CaptureOutput::CaptureOutput(int fd) : fd_(fd) {
  // Text buffered before the capture goes to the old destination; otherwise it would turn up in
  // the captured output.
  std::fflush(nullptr);
  int file = tempFile();
  saved_ = dup(fd_);
  dup2(file, fd_);
  // fd_ still refers to the file, which keeps it alive without a name.
  close(file);
}

std::string CaptureOutput::finish() {
  // Makes the destructor harmless after an explicit finish(): saved_ is closed by then, and its
  // number may already belong to another file.
  if (done_) return "";
  done_ = true;
  std::fflush(nullptr);
  // Must come before dup2, which closes the capture file by pointing fd_ back at the old
  // destination.
  std::string out = slurpFd(fd_);
  dup2(saved_, fd_);
  close(saved_);
  return out;
}

CaptureOutput::~CaptureOutput() { (void)finish(); }

FeedStdin::FeedStdin(const std::string& input) {
  int fd = tempFile();
  if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) fail("write stdin");
  // The write left the offset at the end, where a reader of standard input would find nothing.
  lseek(fd, 0, SEEK_SET);
  saved_ = dup(0);
  dup2(fd, 0);
  close(fd);
  newReader().reset();  // input buffered by an earlier test is not this one's
}

FeedStdin::~FeedStdin() {
  dup2(saved_, 0);
  close(saved_);
  newReader().reset();
}

std::string luaScriptName(const std::string& path, LuaError kind) {
#ifdef LUAJIT_VERSION
  (void)kind;
  const size_t shown = LUA_IDSIZE - 4;
  const bool shortened = path.size() >= LUA_IDSIZE;
#else
  // The lexer of Lua 5.1 names the script in a buffer of its own (MAXSRC).
  const size_t room = kind == LuaError::syntax ? 80 : LUA_IDSIZE;
  // sizeof counts the seven characters and the null byte, so 8 are taken off: a room of 60 leaves
  // 52, one of 80 leaves 72. With 52, a path of 53 bytes becomes "..." and its last 52.
  const size_t shown = room - sizeof(" '...' ");
  const bool shortened = path.size() > shown;
#endif
  return shortened ? "..." + path.substr(path.size() - shown) : path;
}

// The literal is put in twice as it stands, so it must bring its own Lua quotes and escapes.
std::string configTemplate(const std::string& literal) {
  return "---@class DrelkConfig\n"
         "---@field target table<string, string|boolean>\n"
         "---@field ignore? string[]\n"
         "\n"
         "---@type DrelkConfig\n"
         "local config = {\n"
         "\ttarget = {\n"
         "\t\t" + std::string(osKey) + " = " + literal + ",\n"
         "\t\tdefault = " + literal + ",\n"
         "\t},\n"
         "\tignore = {\n"
         "\t\t-- \"**/.DS_Store\",\n"
         "\t\t-- \"**/*.tmp\",\n"
         "\t\t-- \"cache/**\",\n"
         "\t},\n"
         "}\n"
         "\n"
         "return config\n";
}

const std::string& drelkBinary() {
  // Resolved once, at the first call, against the directory current at that time; later changes of
  // the variable have no effect. If it throws, nothing is stored and the next call tries again.
  static const std::string bin = [] {
    const char* b = std::getenv("DRELK_BIN");
    if (b == nullptr || *b == '\0') throw std::runtime_error("DRELK_BIN is not set (try DRELK_BIN=build/release/drelk)");
    char resolved[PATH_MAX];
    if (::realpath(b, resolved) == nullptr) throw std::runtime_error(std::string("no binary at ") + b);
    return std::string(resolved);
  }();
  return bin;
}

std::string visible(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    // As unsigned they go through unchanged, so UTF-8 text stays readable, while a tab is shown as
    // \x09.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

::testing::AssertionResult Ran(const RunResult& r, const std::string& out, const std::string& err,
                               int status) {
  if (r.out == out && r.err == err && r.status == status) return ::testing::AssertionSuccess();
  auto f = ::testing::AssertionFailure();
  if (r.out != out) f << "\n  stdout: " << visible(r.out) << "\n    want: " << visible(out);
  if (r.err != err) f << "\n  stderr: " << visible(r.err) << "\n    want: " << visible(err);
  if (r.status != status) f << "\n  status: " << r.status << ", want " << status;
  return f;
}

bool dropToUnprivileged() {
  if (geteuid() != 0) return true;
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // For root setuid also replaces the saved user, so there is no way back, and a test process
  // should do this in a child.
  return setgroups(0, nullptr) == 0 && setgid(kUnprivilegedUid) == 0 &&
         setuid(kUnprivilegedUid) == 0;
}

std::optional<std::string> callUnprivileged(const std::function<std::string()>& fn) {
  if (geteuid() != 0) return fn();
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (!dropToUnprivileged()) _exit(3);
    // The returned string and the exit status are what reach the parent. Changes fn makes in
    // memory, failed assertions among them, end with the child.
    std::string out = fn();
    ssize_t n = write(fds[1], out.data(), out.size());
    // _exit skips the exit handlers and the stdio buffers copied from the parent, whose text would
    // otherwise be written twice.
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  // As long as the parent held this end open, its read loop would never see the end of the pipe.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting: a child with more output than the pipe holds blocks until it
  // is read, and waiting first would then hang both.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status, not the exit code: on Linux, exit 3 (the switch of user failed)
    // shows as 768 and exit 4 (a short write) as 1024.
    ADD_FAILURE() << "unprivileged child failed, status " << status;
    return std::nullopt;
  }
  return out;
}

// All allocation happens here, so that a child has nothing left to prepare after fork. The
// pointers lead into this object's own strings, so a copy would still point into the original.
ProgramExec::ProgramExec(const std::string& bin, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd)
    : cwd_(cwd) {
  argStore_.push_back(bin);
  argStore_.insert(argStore_.end(), args.begin(), args.end());
  bool hasPwd = false;
  for (const auto& [k, v] : env) {
    envStore_.push_back(k + "=" + v);
    hasPwd = hasPwd || k == "PWD";
  }
  if (!hasPwd) envStore_.push_back("PWD=" + cwd);
  // Taken after the stores are complete, because a growing vector moves its strings and would
  // leave these pointers dangling.
  for (auto& a : argStore_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : envStore_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

void ProgramExec::run() const {
  if (chdir(cwd_.c_str()) != 0) _exit(126);
  // Returns only on failure. The path is used as given, without a search through PATH, and
  // relative to the directory just entered.
  execve(argv_[0], argv_.data(), envp_.data());
  _exit(127);
}

namespace {

// runProgram, with the program's soft limit of address space lowered to
// addressSpace when it is given.
RunResult runChild(const std::string& bin, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& cwd,
                   const std::string& input, RunAs as, std::optional<rlim_t> addressSpace) {
  int in = tempFile();
  if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) fail("write stdin");
  lseek(in, 0, SEEK_SET);
  // Output goes to files, not pipes, so the program can write as much as it likes to both streams
  // while the parent simply waits.
  int out = tempFile();
  int err = tempFile();
  const ProgramExec exec(bin, args, env, cwd);
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Comes after the redirection; descriptors already open keep working for the new user,
    // although the files were made for their owner alone.
    if (as == RunAs::unprivileged && !dropToUnprivileged()) _exit(125);
    // Set in the child, so the tests keep their own limit. The hard limit stays as it is, and a
    // value above it makes setrlimit fail for an ordinary user.
    if (addressSpace) {
      struct rlimit limit;
      if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
      limit.rlim_cur = *addressSpace;
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
    exec.run();
  }
  int status = 0;
  // A signal may interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult r;
  r.out = slurpFd(out);
  r.err = slurpFd(err);
  // A program killed by signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(in);
  close(out);
  close(err);
  return r;
}

}  // namespace

RunResult runProgram(const std::string& bin, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd,
                     const std::string& input, RunAs as) {
  return runChild(bin, args, env, cwd, input, as, std::nullopt);
}

RunResult runProgramWithin(rlim_t bytes, const std::string& bin,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& cwd) {
  return runChild(bin, args, env, cwd, "", RunAs::self, bytes);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains from is not
  // replaced again: "aa" with "a" to "ab" gives "abab". from must not be empty, since an empty
  // string is found at every position and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

World::World() {
  // The mask holds for the whole process and is inherited by the programs it runs, so modes do not
  // depend on the caller's shell: a file created with 0666 gets 0644.
  umask(022);
  makeDirs(home);
}

// Reads repo and home at the time of the call, so a test that changes them gets the new values.
std::string World::sub(std::string s) const {
  s = replaceAll(s, "{OS}", osKey);
  s = replaceAll(s, "{OTHEROS}", std::string(osKey) == "macos" ? "linux" : "macos");
  s = replaceAll(s, "{T}", tmp.path());
  s = replaceAll(s, "{W}", tmp.path() + "/work");
  s = replaceAll(s, "{R}", repo);
  return replaceAll(s, "{H}", home);
}

void World::pkg(const std::string& name, const std::string& lua) const {
  writeFile(repo + "/" + name + "/config.lua", sub(lua));
  makeDirs(files(name));
}

// Unlike in pkg(), sub() is not applied: targetRoot and the contents are written as given.
// targetRoot lands between single quotes in the script, so it must not contain one.
void World::package(const std::string& name, const std::string& targetRoot,
                    const std::map<std::string, std::string>& fileContents) const {
  writeFile(repo + "/" + name + "/config.lua",
            "return { target = { " + std::string(osKey) + " = '" + targetRoot + "' } }\n");
  makeDirs(files(name));
  for (const auto& [rel, content] : fileContents) writeFile(files(name) + "/" + rel, content);
}

void World::file(const std::string& pkgName, const std::string& rel, const std::string& content,
                 mode_t mode) const {
  writeFile(files(pkgName) + "/" + rel, content, mode);
}

// Placeholders are filled in for the content, not for homeRel.
void World::link(const std::string& homeRel, const std::string& content) const {
  makeLink(sub(content), home + "/" + homeRel);
}

RunResult World::run(const std::vector<std::string>& args, const std::string& input) const {
  return runWith(args, {}, input);
}

RunResult World::runWith(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra,
                         const std::string& input) const {
  std::vector<std::string> subbed;
  for (const auto& a : args) subbed.push_back(sub(a));
  std::map<std::string, std::string> e = env;
  // An entry in extra wins over one in env; the change is made to a copy and lasts for this run.
  // The input is passed on without sub().
  for (const auto& [k, v] : extra) e[k] = v;
  return runProgram(drelkBinary(), subbed, e, cwd, input);
}

::testing::AssertionResult World::ran(const RunResult& r, const std::string& out,
                                      const std::string& err, int status) const {
  return Ran(r, sub(out), sub(err), status);
}

}  // namespace drelk::testing
