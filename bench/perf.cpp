// End-to-end timing of drelk apply and status on a generated home, next to
// the cheapest passes that do the same file-system work, GNU Stow, and find.
//
// Everything happens below one scratch directory (under $TMPDIR), which is
// removed at the end: a synthetic home, a repository of packages all
// targeting "~", and a stow-shaped copy of the package trees. Children run
// with HOME and DRELK_REPO pointing there, never at the real home.
//
// The same binary doubles as the bare baselines: run as
// `drelk_perf --baseline=link|relink|scan REPO HOME` it does one of them in
// its own process, so that every timed command pays for a process start.
// Every timed command is started through `drelk_perf --measure RESULT CMD...`,
// which times it and reads its peak resident size from wait4.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// Small helpers

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "drelk_perf: %s\n", what.c_str());
  std::exit(2);
}

std::string errnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

void progress(const std::string& line) {
  std::fprintf(stderr, "drelk_perf: %s\n", line.c_str());
}

std::string withCommas(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Three significant figures or so, in ms below ten seconds and s above.
std::string duration(double seconds) {
  double ms = seconds * 1e3;
  if (ms < 10) return fixed(ms, 2) + " ms";
  if (ms < 100) return fixed(ms, 1) + " ms";
  if (ms < 10000) return fixed(ms, 0) + " ms";
  return fixed(seconds, 1) + " s";
}

std::string mebibytes(long kib) {
  if (kib <= 0) return "n/a";
  return fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB";
}

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die(errnoText("mkdir", path));
}

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') makeDir(path.substr(0, i));
  }
}

void writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die(errnoText("open", path));
  if (!content.empty() &&
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    die(errnoText("write", path));
  }
  ::close(fd);
}

void makeLink(const std::string& content, const std::string& path) {
  if (::symlink(content.c_str(), path.c_str()) != 0) die(errnoText("symlink", path));
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

void removeTree(const std::string& root) {
  if (!exists(root)) return;
  if (::nftw(root.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS) != 0) {
    progress(errnoText("remove", root) + " (scratch left behind)");
  }
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// ---------------------------------------------------------------------------
// The bare baselines, each a plain POSIX pass with no configuration, no
// sorting and no error reporting beyond a count.

// Visits every entry below root, pre-order, never through a link. The visitor
// sees the directory descriptor holding the entry, its name, its path and the
// listing's type (resolved with fstatat only where the listing gives none).
using EntryFn = std::function<void(int dirFd, const char* name, const std::string& path,
                                   unsigned char type)>;

void walkDir(int fd, std::string& path, const EntryFn& fn) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  size_t base = path.size();
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    path.resize(base);
    path += '/';
    path += name;
    fn(::dirfd(dir), name, path, type);
    if (type == DT_DIR) {
      int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) walkDir(child, path, fn);
    }
  }
  path.resize(base);
  ::closedir(dir);
}

void walkTree(const std::string& root, const EntryFn& fn) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::string path = root;
  walkDir(fd, path, fn);
}

// The package names of a repository: directories not beginning with ".".
std::vector<std::string> listPackages(const std::string& repo) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(repo.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    struct stat st{};
    std::string p = repo + "/" + e->d_name;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

// mkdir + symlink for every entry of every package's files directory.
int baselineLink(const std::string& repo, const std::string& home) {
  long failures = 0;
  for (const std::string& pkg : listPackages(repo)) {
    std::string files = repo + "/" + pkg + "/files";
    walkTree(files, [&](int, const char*, const std::string& path, unsigned char type) {
      std::string place = home + path.substr(files.size());
      if (type == DT_DIR) {
        if (::mkdir(place.c_str(), 0755) != 0 && errno != EEXIST) ++failures;
      } else if (::symlink(path.c_str(), place.c_str()) != 0) {
        ++failures;
      }
    });
  }
  std::printf("%ld\n", failures);
  return failures == 0 ? 0 : 1;
}

// Whether a link's content names something inside some package's files
// directory of repo; sets dest to the destination to test.
bool ownedByRepo(const std::string& dirPath, const char* content, const std::string& repo,
                 std::string& dest) {
  if (content[0] == '/') {
    dest = content;
  } else {
    dest = dirPath + "/" + content;  // home-relative links never lead into the repository here
  }
  if (dest.compare(0, repo.size(), repo) != 0 || dest.size() <= repo.size() ||
      dest[repo.size()] != '/') {
    return false;
  }
  size_t slash = dest.find('/', repo.size() + 1);
  return slash != std::string::npos && dest.compare(slash, 7, "/files/") == 0;
}

// One walk of home: read every link, stat the ones into the repository.
long scanStale(const std::string& repo, const std::string& home) {
  long stale = 0;
  std::string dest;
  char buf[PATH_MAX + 1];
  walkTree(home, [&](int dirFd, const char* name, const std::string& path, unsigned char type) {
    if (type != DT_LNK) return;
    ssize_t n = ::readlinkat(dirFd, name, buf, PATH_MAX);
    if (n < 0) return;
    buf[n] = '\0';
    if (!ownedByRepo(parentOf(path), buf, repo, dest)) return;
    struct stat st{};
    if (::stat(dest.c_str(), &st) != 0 && errno == ENOENT) ++stale;
  });
  return stale;
}

int baselineScan(const std::string& repo, const std::string& home) {
  std::printf("%ld\n", scanStale(repo, home));
  return 0;
}

// lstat (and readlink for files) of every place a package entry belongs,
// then one walk of home for stale links.
int baselineRelink(const std::string& repo, const std::string& home) {
  long wrong = 0;
  char buf[PATH_MAX + 1];
  for (const std::string& pkg : listPackages(repo)) {
    std::string files = repo + "/" + pkg + "/files";
    walkTree(files, [&](int, const char*, const std::string& path, unsigned char type) {
      std::string place = home + path.substr(files.size());
      struct stat st{};
      if (::lstat(place.c_str(), &st) != 0) {
        ++wrong;
      } else if (type == DT_DIR) {
        if (!S_ISDIR(st.st_mode)) ++wrong;
      } else {
        ssize_t n = S_ISLNK(st.st_mode) ? ::readlink(place.c_str(), buf, PATH_MAX) : -1;
        if (n < 0 || path.compare(0, std::string::npos, buf, static_cast<size_t>(n)) != 0) {
          ++wrong;
        }
      }
    });
  }
  long stale = scanStale(repo, home);
  std::printf("%ld %ld\n", wrong, stale);
  return wrong == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Deterministic generation

// splitmix64: the same sequence for a seed on every platform and library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  bool chance(unsigned perMille) { return below(1000) < perMille; }

 private:
  uint64_t state_;
};

struct Size {
  std::string name;
  int packages = 0;
  int filesPerPackage = 0;
  long homeEntries = 0;
};

struct PackageEntry {
  std::string rel;  // below the files directory and below the home
  bool isDir = false;
};

struct Package {
  std::string name;
  std::vector<PackageEntry> entries;  // pre-order: a directory before what it holds
};

struct HomeStats {
  long dirs = 0, files = 0, links = 0, dangling = 0, ownedLinks = 0, staleLinks = 0;
};

struct World {
  std::string scratch, home, repo, stowDir, answers;
  std::vector<Package> packages;
  std::vector<std::string> createdDirs;  // home places of package directories absent before linking
  long packageFiles = 0, packageDirs = 0;
  HomeStats stats;
};

const char* const kWords[] = {"notes", "report", "img",   "build", "src",    "lib",   "test",
                              "data",  "cache",  "log",   "tmp",   "cfg",    "draft", "photo",
                              "track", "index",  "main",  "util",  "module", "backup"};
const char* const kExts[] = {".txt", ".md", ".c", ".h", ".js", ".json", ".png", ".jpg", ".log", ""};

// Home entries never begin with "pkg" or ".pkg", the package names' prefix,
// so nothing generated stands where a package links.
std::string homeName(Rng& rng, long serial, bool dir) {
  std::string name = kWords[rng.below(std::size(kWords))];
  name += '_';
  name += std::to_string(serial);
  if (!dir) name += kExts[rng.below(std::size(kExts))];
  return name;
}

struct HomeDir {
  std::string rel;  // "" for the home itself
  int depth = 0;
};

// The usual top of a home; ".config" and ".local/share" also receive packages.
const char* const kSkeleton[] = {"Documents", "Downloads", "Pictures", "Music",  "Desktop",
                                 "src",       "go",        ".cache",   ".config", ".local",
                                 ".local/share", ".local/state", ".mozilla", ".npm", ".vim"};

class HomeGenerator {
 public:
  HomeGenerator(Rng& rng, const std::string& home, HomeStats& stats)
      : rng_(rng), home_(home), stats_(stats) {}

  void skeleton() {
    dirs_.push_back({"", 0});
    for (const char* rel : kSkeleton) {
      makeDir(home_ + "/" + rel);
      dirs_.push_back({rel, static_cast<int>(std::count(rel, rel + std::strlen(rel), '/')) + 1});
      ++stats_.dirs;
    }
  }

  // Fills the home up to count entries: mostly files, about one in eleven a
  // directory, one in fifty a link to a file or directory, a few dangling.
  void fill(long count) {
    for (long made = static_cast<long>(std::size(kSkeleton)); made < count; ++made) {
      const HomeDir parent = pickParent();
      size_t roll = rng_.below(1000);
      bool dir = roll < 90 && parent.depth < 14;
      std::string rel = prefix(parent.rel) + homeName(rng_, serial_++, dir);
      std::string place = home_ + "/" + rel;
      if (dir) {
        addDir(rel, parent.depth + 1);
      } else if (roll < 110 && !files_.empty()) {
        addLink(linkToFile(parent), place);
      } else if (roll < 115) {
        addLink(home_ + "/" + dirs_[rng_.below(dirs_.size())].rel, place);
      } else if (roll < 120) {
        addLink(rng_.chance(500) ? "/nonexistent/" + rel : "gone_" + std::to_string(serial_), place);
        ++stats_.dangling;
      } else {
        writeFile(place, rng_.chance(125) ? std::string(64 + rng_.below(512), 'x') : "");
        remember(rel);
        ++stats_.files;
      }
    }
  }

  // A place for a link into the repository, somewhere in the home.
  std::string linkPlace() {
    return prefix(dirs_[rng_.below(dirs_.size())].rel) + "dotlink_" + std::to_string(serial_++);
  }

 private:
  static std::string prefix(const std::string& dir) { return dir.empty() ? dir : dir + "/"; }

  void addDir(const std::string& rel, int depth) {
    makeDir(home_ + "/" + rel);
    dirs_.push_back({rel, depth});
    recent_[recentNext_++ % std::size(recent_)] = dirs_.size() - 1;
    ++stats_.dirs;
  }

  void addLink(const std::string& content, const std::string& place) {
    makeLink(content, place);
    ++stats_.links;
  }

  // Mostly one of the directories made lately, so that trees grow deep the
  // way projects and caches do; now and then anywhere.
  HomeDir pickParent() {
    if (recentNext_ > 0 && rng_.chance(700)) {
      size_t n = std::min(recentNext_, std::size(recent_));
      return dirs_[recent_[rng_.below(n)]];
    }
    return dirs_[rng_.below(dirs_.size())];
  }

  // Half absolute, half relative through ".." back to the home.
  std::string linkToFile(const HomeDir& parent) {
    const std::string& target = files_[rng_.below(files_.size())];
    if (rng_.chance(500)) return home_ + "/" + target;
    std::string up;
    for (int i = 0; i < parent.depth; ++i) up += "../";
    return up + target;
  }

  // A bounded sample of files, for links to point at.
  void remember(const std::string& rel) {
    ++seenFiles_;
    if (files_.size() < 4096) {
      files_.push_back(rel);
    } else {
      size_t slot = rng_.below(seenFiles_);
      if (slot < files_.size()) files_[slot] = rel;
    }
  }

  Rng& rng_;
  std::string home_;
  HomeStats& stats_;
  std::vector<HomeDir> dirs_;
  size_t recent_[32] = {};
  size_t recentNext_ = 0;
  std::vector<std::string> files_;
  size_t seenFiles_ = 0;
  long serial_ = 0;
};

std::string packageName(int index, int count) {
  std::string digits = std::to_string(index);
  std::string width = std::to_string(count - 1);
  return "pkg" + std::string(width.size() - std::min(width.size(), digits.size()), '0') + digits;
}

// A package's tree: two dotfiles at the top, the rest below
// .config/<pkg> and .local/share/<pkg>, nested up to four levels.
Package makePackage(Rng& rng, int index, int count, int files) {
  Package pkg;
  pkg.name = packageName(index, count);
  std::vector<std::pair<std::string, int>> dirs;
  for (const char* base : {".config/", ".local/share/"}) {
    std::string rel = base + pkg.name;
    pkg.entries.push_back({rel, true});
    dirs.push_back({rel, 0});
  }
  int made = 0;
  for (const char* top : {"rc", "_profile"}) {
    if (made == files) break;
    pkg.entries.push_back({"." + pkg.name + top, false});
    ++made;
  }
  while (made < files) {
    const auto parent = dirs[dirs.size() > 4 && rng.chance(600) ? dirs.size() - 1 - rng.below(4)
                                                                 : rng.below(dirs.size())];
    if (parent.second < 4 && rng.chance(150)) {
      std::string rel = parent.first + "/" + kWords[rng.below(std::size(kWords))] + "_d" +
                        std::to_string(dirs.size());
      pkg.entries.push_back({rel, true});
      dirs.push_back({rel, parent.second + 1});
      continue;
    }
    pkg.entries.push_back({parent.first + "/" + kWords[rng.below(std::size(kWords))] + "_" +
                               std::to_string(made) + kExts[rng.below(std::size(kExts))],
                           false});
    ++made;
  }
  // Pre-order by path, so a directory is always made before its entries.
  std::sort(pkg.entries.begin(), pkg.entries.end(),
            [](const PackageEntry& a, const PackageEntry& b) { return a.rel < b.rel; });
  return pkg;
}

void writePackage(const World& w, const Package& pkg) {
  std::string dir = w.repo + "/" + pkg.name;
  makeDirs(dir + "/files");
  writeFile(dir + "/config.lua", "return { target = { default = \"~\" } }\n");
  std::string stowPkg = w.stowDir + "/" + pkg.name;
  makeDirs(stowPkg);
  for (const PackageEntry& e : pkg.entries) {
    std::string src = dir + "/files/" + e.rel;
    std::string copy = stowPkg + "/" + e.rel;
    if (e.isDir) {
      makeDirs(src);
      makeDirs(copy);
      continue;
    }
    writeFile(src, pkg.name + " " + e.rel + "\n");
    // The stow copy shares the bytes; stow only needs the same shape.
    if (::link(src.c_str(), copy.c_str()) != 0) writeFile(copy, pkg.name + " " + e.rel + "\n");
  }
}

// Links from the home into the repository: half to files that are there,
// half to files that are gone, spread over the packages.
void addRepositoryLinks(Rng& rng, World& w, HomeGenerator& gen, long count) {
  for (long i = 0; i < count; ++i) {
    const Package& pkg = w.packages[static_cast<size_t>(i) % w.packages.size()];
    std::string files = w.repo + "/" + pkg.name + "/files/";
    std::string target;
    if (i % 2 == 0) {
      std::vector<const PackageEntry*> fileEntries;
      for (const PackageEntry& e : pkg.entries)
        if (!e.isDir) fileEntries.push_back(&e);
      target = files + fileEntries[rng.below(fileEntries.size())]->rel;
    } else {
      target = files + ".config/" + pkg.name + "/removed_" + std::to_string(i) + ".conf";
      ++w.stats.staleLinks;
    }
    makeLink(target, w.home + "/" + gen.linkPlace());
    ++w.stats.links;
    ++w.stats.ownedLinks;
  }
}

World generate(const Size& size, uint64_t seed, const std::string& scratch) {
  World w;
  w.scratch = scratch;
  w.home = scratch + "/home";
  w.repo = scratch + "/repo";
  w.stowDir = scratch + "/stow";
  w.answers = scratch + "/answers";
  makeDir(w.home);
  makeDir(w.repo);
  makeDir(w.stowDir);

  Rng rng(seed);
  long owned = std::max(6L, size.homeEntries / 10000);
  HomeGenerator gen(rng, w.home, w.stats);
  gen.skeleton();
  gen.fill(size.homeEntries - owned);
  for (int i = 0; i < size.packages; ++i) {
    w.packages.push_back(makePackage(rng, i, size.packages, size.filesPerPackage));
    writePackage(w, w.packages.back());
  }
  addRepositoryLinks(rng, w, gen, owned);

  for (const Package& pkg : w.packages) {
    for (const PackageEntry& e : pkg.entries) {
      if (!e.isDir) {
        ++w.packageFiles;
        continue;
      }
      ++w.packageDirs;
      if (!exists(w.home + "/" + e.rel)) w.createdDirs.push_back(w.home + "/" + e.rel);
    }
  }
  std::string answers;
  for (long i = 0; i < w.stats.staleLinks + 16; ++i) answers += "i\n";
  writeFile(w.answers, answers);
  return w;
}

// ---------------------------------------------------------------------------
// Running and timing children

// How children are started: through this program's measuring mode (see
// runMeasured), with the environment in vars.
struct Env {
  std::string self;        // this program
  std::string resultPath;  // where the measuring mode leaves its figures
  std::vector<std::string> vars;
  std::vector<char*> pointers() {
    std::vector<char*> p;
    for (std::string& v : vars) p.push_back(v.data());
    p.push_back(nullptr);
    return p;
  }
};

Env parentEnv(const std::string& self, const std::string& resultPath) {
  Env env{self, resultPath, {}};
  for (char** e = environ; *e != nullptr; ++e) env.vars.push_back(*e);
  return env;
}

// The parent's environment with HOME, DRELK_REPO and PWD pointing into the
// scratch world.
Env childEnv(const std::string& self, const World& w) {
  Env env{self, w.scratch + "/measure.txt", {}};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("HOME=", 0) == 0 || v.rfind("DRELK_", 0) == 0 || v.rfind("PWD=", 0) == 0) continue;
    env.vars.push_back(v);
  }
  env.vars.push_back("HOME=" + w.home);
  env.vars.push_back("DRELK_REPO=" + w.repo);
  env.vars.push_back("PWD=" + w.scratch);
  return env;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  long maxrssKiB = 0;
  std::string error;
};

struct Command {
  std::vector<std::string> argv;
  std::string stdinPath = "/dev/null";
  std::string stdoutPath = "/dev/null";
};

std::string firstLine(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  char buf[512] = {};
  if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
  std::fclose(f);
  std::string line = buf;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

long maxrssKiB(const rusage& usage) {
#ifdef __APPLE__
  return usage.ru_maxrss / 1024;  // bytes there, KiB on Linux
#else
  return usage.ru_maxrss;
#endif
}

// The measuring mode: forks and execs argv, waits, and writes the elapsed
// seconds, the child's peak resident size and its wait status to
// resultPath. A child spawned straight from the benchmark would share (or
// copy) the benchmark's address space until its exec, and the kernel counts
// that towards the child's peak; forked from this fresh small process, the
// figure is the command's own.
int runMeasured(const char* resultPath, char** argv) {
  double start = now();
  pid_t pid = ::fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 126;
  }
  double seconds = now() - start;
  FILE* f = std::fopen(resultPath, "w");
  if (f == nullptr) return 126;
  std::fprintf(f, "%.9f %ld %d\n", seconds, maxrssKiB(usage), status);
  std::fclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}

// Runs the command in the current directory (the scratch directory) through
// the measuring mode and reads back its figures.
Run runOnce(const Command& cmd, Env& env, const std::string& stderrPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, cmd.stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, cmd.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> full = {env.self, "--measure", env.resultPath};
  full.insert(full.end(), cmd.argv.begin(), cmd.argv.end());
  std::vector<char*> argv;
  for (const std::string& a : full) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = env.pointers();

  Run run;
  ::unlink(env.resultPath.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    run.error = "cannot run " + full[0] + ": " + std::strerror(rc);
    return run;
  }
  int waited = 0;
  while (::waitpid(pid, &waited, 0) < 0) {
    if (errno != EINTR) die(errnoText("waitpid", full[0]));
  }
  double seconds = 0;
  long rss = 0;
  int status = 0;
  FILE* f = std::fopen(env.resultPath.c_str(), "r");
  bool measured = f != nullptr && std::fscanf(f, "%lf %ld %d", &seconds, &rss, &status) == 3;
  if (f != nullptr) std::fclose(f);
  std::string name = cmd.argv[0] + (cmd.argv.size() > 1 ? " " + cmd.argv[1] : "");
  if (!measured) {
    run.error = "could not measure " + name;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.ok = true;
    run.seconds = seconds;
    run.maxrssKiB = rss;
  } else {
    std::string why = firstLine(stderrPath);
    run.error = name + " exited " +
                (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "by a signal") +
                (why.empty() ? "" : ": " + why);
  }
  return run;
}

struct Sample {
  std::string label;
  std::vector<double> seconds;
  long maxrssKiB = 0;
  std::string error;  // the first failure; the sample then has no figure

  bool ok() const { return error.empty() && !seconds.empty(); }
  double median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    size_t n = s.size();
    return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double max() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

struct Settings {
  std::string drelk;
  std::string earlier;  // another drelk binary, say from before a change; empty: none
  std::string note;     // printed under the heading, e.g. the commit measured
  std::string stow;  // empty: not benchmarked
  std::string self;
  int runs = 5;
  int warmup = 1;
  uint64_t seed = 1;
  std::string scratchParent;
  bool keep = false;
};

// Runs cmd warmup + runs times, restoring the world after each run with
// reset (untimed) and checking the first run with check (untimed).
Sample measure(const std::string& label, const Command& cmd, Env& env, const Settings& s,
               const World& w, const std::function<std::string()>& check,
               const std::function<std::string()>& reset) {
  Sample sample;
  sample.label = label;
  progress(label);
  std::string errPath = w.scratch + "/stderr.txt";
  for (int i = 0; i < s.warmup + s.runs; ++i) {
    Run run = runOnce(cmd, env, errPath);
    if (!run.ok) {
      sample.error = run.error;
    } else if (i == 0 && check) {
      sample.error = check();
    }
    if (i >= s.warmup && run.ok) {
      sample.seconds.push_back(run.seconds);
      sample.maxrssKiB = std::max(sample.maxrssKiB, run.maxrssKiB);
    }
    std::string resetError = reset ? reset() : "";
    if (sample.error.empty()) sample.error = resetError;
    if (!sample.error.empty()) {
      progress("  failed: " + sample.error);
      break;
    }
  }
  return sample;
}

// ---------------------------------------------------------------------------
// Checks and resets between runs

// Removes exactly what linking made: every package file's link, then the
// directories that were not there before, deepest first.
std::string unlinkAll(const World& w) {
  for (const Package& pkg : w.packages) {
    for (const PackageEntry& e : pkg.entries) {
      std::string place = w.home + "/" + e.rel;
      if (!e.isDir && ::unlink(place.c_str()) != 0 && errno != ENOENT) return errnoText("unlink", place);
    }
  }
  for (auto it = w.createdDirs.rbegin(); it != w.createdDirs.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT) return errnoText("rmdir", *it);
  }
  return "";
}

// Every package file is linked; exact says the content must be the
// absolute repository path, otherwise the link must merely reach the file.
std::string checkLinked(const World& w, bool exact) {
  char buf[PATH_MAX + 1];
  for (const Package& pkg : w.packages) {
    for (const PackageEntry& e : pkg.entries) {
      std::string place = w.home + "/" + e.rel;
      std::string src = w.repo + "/" + pkg.name + "/files/" + e.rel;
      struct stat st{};
      if (::lstat(place.c_str(), &st) != 0) return place + " was not made";
      if (e.isDir) {
        if (!S_ISDIR(st.st_mode)) return place + " is not a directory";
        continue;
      }
      if (!S_ISLNK(st.st_mode)) return place + " is not a link";
      ssize_t n = ::readlink(place.c_str(), buf, PATH_MAX);
      if (n < 0) return errnoText("readlink", place);
      if (exact ? src != std::string(buf, static_cast<size_t>(n)) : ::stat(place.c_str(), &st) != 0) {
        return place + " points to " + std::string(buf, static_cast<size_t>(n));
      }
    }
  }
  return "";
}

// The status report names every stale link made, and only those.
std::string checkStatusOutput(const World& w, const std::string& out) {
  FILE* f = std::fopen(out.c_str(), "r");
  if (f == nullptr) return errnoText("open", out);
  long listed = 0, packages = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == ' ') {
      ++listed;
    } else {
      ++packages;
    }
  }
  std::fclose(f);
  if (packages != static_cast<long>(w.packages.size()) || listed != w.stats.staleLinks) {
    return "status listed " + std::to_string(listed) + " stale links over " + std::to_string(packages) +
           " packages, expected " + std::to_string(w.stats.staleLinks) + " over " +
           std::to_string(w.packages.size());
  }
  return "";
}

// A baseline prints its counts on one line; they must be the expected ones.
std::string checkCounts(const std::string& out, const std::string& expected) {
  std::string got = firstLine(out);
  return got == expected ? "" : "baseline counted \"" + got + "\", expected \"" + expected + "\"";
}

// ---------------------------------------------------------------------------
// One size

struct Row {
  std::string group;
  Sample sample;
  std::string reference = {};  // label of the drelk figure this row is compared with
};

struct SizeResult {
  Size size;
  World world;
  double generateSeconds = 0;
  std::vector<Row> rows;
  const Sample* find(const std::string& label) const {
    for (const Row& r : rows)
      if (r.sample.label == label) return &r.sample;
    return nullptr;
  }
};

bool findHasXtype(const Settings& s) {
  Command probe{{"find", "/", "-maxdepth", "0", "-xtype", "d"}};
  Env env = parentEnv(s.self, s.scratchParent + "/drelk-perf-probe." + std::to_string(::getpid()));
  bool ok = runOnce(probe, env, "/dev/null").ok;
  ::unlink(env.resultPath.c_str());
  return ok;
}

const char* const kFirstApply = "drelk apply (first)";
const char* const kBareLink = "bare mkdir+symlink pass";
const char* const kStow = "stow --no-folding";
const char* const kReapply = "drelk apply (unchanged)";
const char* const kBareRelink = "bare lstat+readlink pass + one walk";
const char* const kStatus = "drelk status";
const char* const kFindL = "find HOME -type l";
const char* const kFindX = "find HOME -xtype l";
const char* const kBareScan = "bare one-walk stale scan";
const char* const kEarlierFirstApply = "earlier drelk apply (first)";
const char* const kEarlierReapply = "earlier drelk apply (unchanged)";
const char* const kEarlierStatus = "earlier drelk status";

void runFirstApply(SizeResult& r, Env& env, const Settings& s) {
  World& w = r.world;
  auto reset = [&w] { return unlinkAll(w); };
  r.rows.push_back({"first apply",
                    measure(kFirstApply, {{s.drelk, "apply"}, w.answers}, env, s, w,
                            [&w] { return checkLinked(w, true); }, reset)});
  if (!s.earlier.empty()) {
    r.rows.push_back({"first apply",
                      measure(kEarlierFirstApply, {{s.earlier, "apply"}, w.answers}, env, s, w,
                              [&w] { return checkLinked(w, true); }, reset)});
  }
  std::string out = w.scratch + "/baseline.txt";
  r.rows.push_back({"first apply",
                    measure(kBareLink, {{s.self, "--baseline=link", w.repo, w.home}, "/dev/null", out},
                            env, s, w, [out] { return checkCounts(out, "0"); }, reset)});
  if (!s.stow.empty()) {
    Command stow{{s.stow, "-d", w.stowDir, "-t", w.home, "--no-folding"}};
    for (const Package& pkg : w.packages) stow.argv.push_back(pkg.name);
    r.rows.push_back({"first apply", measure(kStow, stow, env, s, w,
                                             [&w] { return checkLinked(w, false); }, reset)});
  }
}

void runReapply(SizeResult& r, Env& env, const Settings& s) {
  World& w = r.world;
  std::string out = w.scratch + "/baseline.txt";
  r.rows.push_back({"re-apply", measure(kReapply, {{s.drelk, "apply"}, w.answers}, env, s, w,
                                        [&w] { return checkLinked(w, true); }, nullptr)});
  if (!s.earlier.empty()) {
    r.rows.push_back({"re-apply", measure(kEarlierReapply, {{s.earlier, "apply"}, w.answers}, env, s,
                                          w, [&w] { return checkLinked(w, true); }, nullptr)});
  }
  r.rows.push_back(
      {"re-apply",
       measure(kBareRelink, {{s.self, "--baseline=relink", w.repo, w.home}, "/dev/null", out}, env, s,
               w, [&w, out] { return checkCounts(out, "0 " + std::to_string(w.stats.staleLinks)); },
               nullptr)});
}

void runStatus(SizeResult& r, Env& env, const Settings& s, bool xtype) {
  World& w = r.world;
  std::string out = w.scratch + "/status.txt";
  r.rows.push_back({"status", measure(kStatus, {{s.drelk, "status"}, "/dev/null", out}, env, s, w,
                                      [&w, out] { return checkStatusOutput(w, out); }, nullptr)});
  if (!s.earlier.empty()) {
    r.rows.push_back({"status", measure(kEarlierStatus, {{s.earlier, "status"}, "/dev/null", out}, env,
                                        s, w, [&w, out] { return checkStatusOutput(w, out); }, nullptr)});
  }
  r.rows.push_back({"status", measure(kFindL, {{"find", w.home, "-type", "l"}}, env, s, w, nullptr, nullptr)});
  if (xtype) {
    r.rows.push_back(
        {"status", measure(kFindX, {{"find", w.home, "-xtype", "l"}}, env, s, w, nullptr, nullptr)});
  }
  r.rows.push_back(
      {"status",
       measure(kBareScan, {{s.self, "--baseline=scan", w.repo, w.home}, "/dev/null", out}, env, s, w,
               [&w, out] { return checkCounts(out, std::to_string(w.stats.staleLinks)); }, nullptr)});
}

// The drelk figure each baseline is set against.
void linkReferences(SizeResult& r) {
  for (Row& row : r.rows) {
    const std::string& l = row.sample.label;
    if (l == kBareLink || l == kStow || l == kEarlierFirstApply) row.reference = kFirstApply;
    if (l == kBareRelink || l == kEarlierReapply) row.reference = kReapply;
    if (l == kFindL || l == kFindX || l == kBareScan || l == kEarlierStatus) row.reference = kStatus;
  }
}

std::string makeScratch(const Settings& s) {
  std::string dir = s.scratchParent + "/drelk-perf-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) die(errnoText("mkdtemp", dir));
  return dir;
}

SizeResult runSize(const Size& size, const Settings& s, bool xtype) {
  SizeResult r;
  r.size = size;
  std::string scratch = makeScratch(s);
  progress(size.name + ": generating in " + scratch);
  double start = now();
  r.world = generate(size, s.seed, scratch);
  r.generateSeconds = now() - start;
  progress(size.name + ": generated in " + duration(r.generateSeconds));

  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) die("getcwd failed");
  if (::chdir(scratch.c_str()) != 0) die(errnoText("chdir", scratch));
  Env env = childEnv(s.self, r.world);
  runFirstApply(r, env, s);
  // Leave the home linked for the unchanged re-apply and for status.
  Run once = runOnce({{s.drelk, "apply"}, r.world.answers}, env, scratch + "/stderr.txt");
  if (!once.ok) progress("linking for the re-apply failed: " + once.error);
  runReapply(r, env, s);
  runStatus(r, env, s, xtype);
  if (::chdir(cwd) != 0) die(errnoText("chdir", cwd));

  linkReferences(r);
  if (s.keep) {
    progress(size.name + ": kept " + scratch);
  } else {
    progress(size.name + ": removing " + scratch);
    removeTree(scratch);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Report

std::string ratio(const Sample& drelk, const Sample& other) {
  if (!drelk.ok() || !other.ok() || other.median() <= 0) return "n/a";
  double x = drelk.median() / other.median();
  return fixed(x, x < 10 ? 2 : 1) + "×";
}

std::string cell(const Sample* s) {
  if (s == nullptr) return "n/a";
  return s->ok() ? duration(s->median()) : "failed";
}

std::string ratioCell(const SizeResult& r, const char* drelk, const char* other) {
  const Sample* d = r.find(drelk);
  const Sample* o = r.find(other);
  return d != nullptr && o != nullptr ? ratio(*d, *o) : "n/a";
}

std::string commandFor(const std::string& label) {
  if (label == kBareLink) return "C++ walk of the files dirs, mkdir, symlink; own process";
  if (label == kStow) return "`stow -d STOW -t HOME --no-folding pkg...`";
  if (label == kBareRelink) return "C++ lstat (+readlink) of every place, then one in-process walk of HOME; own process";
  if (label == kFindL || label == kFindX) return "`" + label + " >/dev/null`";
  if (label == kBareScan) return "C++ one walk of HOME, readlink every link, stat the ones into the repository; own process";
  if (label == kFirstApply || label == kReapply) return "`drelk apply`, stale-link questions answered i";
  if (label == kStatus) return "`drelk status`, linked home";
  if (label == kEarlierFirstApply || label == kEarlierReapply) {
    return "`drelk apply`, the --earlier binary";
  }
  if (label == kEarlierStatus) return "`drelk status`, the --earlier binary";
  return "`" + label.substr(0, label.find(" (")) + "`";
}

void printSize(const SizeResult& r) {
  const World& w = r.world;
  const HomeStats& h = w.stats;
  std::printf("### %s: P=%d packages × F=%d files, home N=%s entries\n\n", r.size.name.c_str(),
              r.size.packages, r.size.filesPerPackage, withCommas(r.size.homeEntries).c_str());
  std::printf(
      "Home: %s dirs, %s files, %s symlinks (%s dangling, %s into the repository of which %s "
      "stale). Repository: %s files in %s dirs, the same in the stow copy; linking creates %s dirs. "
      "Generated in %s.\n\n",
      withCommas(h.dirs).c_str(), withCommas(h.files).c_str(), withCommas(h.links).c_str(),
      withCommas(h.dangling).c_str(), withCommas(h.ownedLinks).c_str(), withCommas(h.staleLinks).c_str(),
      withCommas(w.packageFiles).c_str(), withCommas(w.packageDirs).c_str(),
      withCommas(static_cast<long long>(w.createdDirs.size())).c_str(), duration(r.generateSeconds).c_str());
  std::printf("| case | command | median | min–max | drelk ÷ this | peak RSS |\n");
  std::printf("|---|---|---:|---:|---:|---:|\n");
  std::string group;
  for (const Row& row : r.rows) {
    const Sample& x = row.sample;
    std::string range = x.ok() ? duration(x.min()) + " – " + duration(x.max()) : x.error;
    std::printf("| %s | %s: %s | %s | %s | %s | %s |\n", row.group == group ? "" : row.group.c_str(),
                x.label.c_str(), commandFor(x.label).c_str(), cell(&x).c_str(), range.c_str(),
                row.reference.empty() ? "—" : ratioCell(r, row.reference.c_str(), x.label.c_str()).c_str(),
                mebibytes(x.maxrssKiB).c_str());
    group = row.group;
  }
  std::printf("\n");
}

// The --earlier binary against the current one; speed-up = earlier ÷ current.
void printEarlierSummary(const std::vector<SizeResult>& results) {
  std::printf("| size | first apply: earlier → now | speed-up | re-apply: earlier → now | speed-up | "
              "status: earlier → now | speed-up | status RSS: earlier → now |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const SizeResult& r : results) {
    const Sample* before = r.find(kEarlierStatus);
    const Sample* after = r.find(kStatus);
    std::printf("| %s | %s → %s | %s | %s → %s | %s | %s → %s | %s | %s → %s |\n", r.size.name.c_str(),
                cell(r.find(kEarlierFirstApply)).c_str(), cell(r.find(kFirstApply)).c_str(),
                ratioCell(r, kEarlierFirstApply, kFirstApply).c_str(), cell(r.find(kEarlierReapply)).c_str(),
                cell(r.find(kReapply)).c_str(), ratioCell(r, kEarlierReapply, kReapply).c_str(),
                cell(before).c_str(), cell(after).c_str(), ratioCell(r, kEarlierStatus, kStatus).c_str(),
                before != nullptr ? mebibytes(before->maxrssKiB).c_str() : "n/a",
                after != nullptr ? mebibytes(after->maxrssKiB).c_str() : "n/a");
  }
  std::printf("\n");
}

void printSummary(const std::vector<SizeResult>& results, const Settings& s) {
  std::printf("### Summary (median of %d run%s; ratio = drelk ÷ baseline)\n\n", s.runs,
              s.runs == 1 ? "" : "s");
  std::printf(
      "| size | P×F | N | first apply | ÷ bare | ÷ stow | re-apply | ÷ bare | status | ÷ find -type l | "
      "÷ find -xtype l | ÷ bare walk | status RSS |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const SizeResult& r : results) {
    const Sample* status = r.find(kStatus);
    std::printf("| %s | %d×%d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                r.size.name.c_str(), r.size.packages, r.size.filesPerPackage,
                withCommas(r.size.homeEntries).c_str(), cell(r.find(kFirstApply)).c_str(),
                ratioCell(r, kFirstApply, kBareLink).c_str(), ratioCell(r, kFirstApply, kStow).c_str(),
                cell(r.find(kReapply)).c_str(), ratioCell(r, kReapply, kBareRelink).c_str(),
                cell(status).c_str(), ratioCell(r, kStatus, kFindL).c_str(),
                ratioCell(r, kStatus, kFindX).c_str(), ratioCell(r, kStatus, kBareScan).c_str(),
                status != nullptr ? mebibytes(status->maxrssKiB).c_str() : "n/a");
  }
  std::printf("\n");
  if (!s.earlier.empty()) printEarlierSummary(results);
  for (const SizeResult& r : results) {
    const Sample* status = r.find(kStatus);
    const Sample* xfind = r.find(kFindX);
    if (status == nullptr || xfind == nullptr) continue;
    std::printf("%s: drelk status %s vs find HOME -xtype l %s (median of %d) over a home of %s entries "
                "with %s package links among them, %d packages: %s\n",
                r.size.name.c_str(), cell(status).c_str(), cell(xfind).c_str(), s.runs,
                withCommas(r.size.homeEntries).c_str(),
                withCommas(r.world.packageFiles + r.world.stats.ownedLinks).c_str(), r.size.packages,
                ratio(*status, *xfind).c_str());
  }
  std::printf("\n");
}

std::string firstOutputLine(const Settings& s, const std::vector<std::string>& argv) {
  std::string base = s.scratchParent + "/drelk-perf-probe." + std::to_string(::getpid());
  Env env = parentEnv(s.self, base);
  Command cmd{argv, "/dev/null", base + ".out"};
  runOnce(cmd, env, "/dev/null");
  std::string line = firstLine(cmd.stdoutPath);
  ::unlink(cmd.stdoutPath.c_str());
  ::unlink(base.c_str());
  return line;
}

void printHeader(const Settings& s) {
  utsname u{};
  ::uname(&u);
  std::printf("## drelk end-to-end timings\n\n");
  if (!s.note.empty()) std::printf("%s\n", s.note.c_str());
  std::printf("Seed %llu, median of %d runs after %d warm-up run(s), warm page cache; %s %s, %ld CPUs.\n",
              static_cast<unsigned long long>(s.seed), s.runs, s.warmup, u.sysname, u.release,
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("drelk: %s (%s). stow: %s. Every command runs as its own process with HOME and "
              "DRELK_REPO set to the generated home and repository (outside the home); the bare "
              "baselines are this program re-run in a baseline mode (no configuration, no "
              "sorting, d_type from the listing). first apply and stow are undone between runs "
              "(untimed); status, find and the scans run over the linked home.\n\n",
              s.drelk.c_str(), firstOutputLine(s, {s.drelk, "--version"}).c_str(),
              s.stow.empty() ? "not installed" : firstOutputLine(s, {s.stow, "--version"}).c_str());
  if (!s.earlier.empty()) std::printf("Earlier drelk: %s.\n\n", s.earlier.c_str());
}

// ---------------------------------------------------------------------------
// Command line

std::optional<Size> parseSize(const std::string& word) {
  if (word == "small") return Size{"small", 5, 20, 10000};
  if (word == "medium") return Size{"medium", 20, 100, 200000};
  if (word == "large") return Size{"large", 50, 400, 1000000};
  int p = 0, f = 0;
  long n = 0;
  char tail = 0;
  if (std::sscanf(word.c_str(), "%d:%d:%ld%c", &p, &f, &n, &tail) == 3 && p > 0 && f > 2 && n >= 100) {
    return Size{word, p, f, n};
  }
  return std::nullopt;
}

std::string searchPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string absolutePath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: drelk_perf [--drelk PATH] [--earlier PATH] [--stow PATH|--no-stow] [--runs N] [--warmup N]\n"
               "                  [--seed N] [--scratch DIR] [--keep] [--note TEXT] [small|medium|large|P:F:N]...\n"
               "default sizes: small medium\n");
  std::exit(2);
}

Settings parseArgs(int argc, char** argv, std::vector<Size>& sizes) {
  Settings s;
#ifdef DRELK_PERF_DEFAULT_BIN
  s.drelk = DRELK_PERF_DEFAULT_BIN;
#endif
  s.self = absolutePath(searchPath(argv[0]));
  s.stow = searchPath("stow");
  const char* tmp = std::getenv("TMPDIR");
  s.scratchParent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--drelk") {
      s.drelk = value();
    } else if (a == "--note") {
      s.note = value();
    } else if (a == "--earlier") {
      s.earlier = absolutePath(value());
    } else if (a == "--stow") {
      s.stow = searchPath(value());
    } else if (a == "--no-stow") {
      s.stow.clear();
    } else if (a == "--runs") {
      s.runs = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--warmup") {
      s.warmup = std::max(0, std::atoi(value().c_str()));
    } else if (a == "--seed") {
      s.seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--scratch") {
      s.scratchParent = value();
    } else if (a == "--keep") {
      s.keep = true;
    } else if (std::optional<Size> size = parseSize(a)) {
      sizes.push_back(*size);
    } else {
      usage();
    }
  }
  if (sizes.empty()) sizes = {*parseSize("small"), *parseSize("medium")};
  if (s.drelk.empty()) usage();
  s.drelk = absolutePath(s.drelk);
  s.scratchParent = absolutePath(s.scratchParent);
  return s;
}

int runBaseline(const std::string& mode, const std::string& repo, const std::string& home) {
  if (mode == "link") return baselineLink(repo, home);
  if (mode == "relink") return baselineRelink(repo, home);
  if (mode == "scan") return baselineScan(repo, home);
  usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) return runMeasured(argv[2], argv + 3);
  if (argc == 4 && std::strncmp(argv[1], "--baseline=", 11) == 0) {
    return runBaseline(argv[1] + 11, argv[2], argv[3]);
  }
  std::vector<Size> sizes;
  Settings s = parseArgs(argc, argv, sizes);
  bool xtype = findHasXtype(s);
  std::vector<SizeResult> results;
  for (const Size& size : sizes) results.push_back(runSize(size, s, xtype));
  printHeader(s);
  printSummary(results, s);
  for (const SizeResult& r : results) printSize(r);
  return 0;
}
