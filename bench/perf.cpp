// The generated home for `make bench` (bench/run.sh), and the bare passes
// drelk is timed against; hyperfine does the timing.
//
//   drelk_perf --generate SIZE SEED DIR   a home (DIR/home) and a repository
//       (DIR/repo) of packages all targeting "~"; SIZE is small, medium, large
//       or P:F:N (packages, files per package, home entries). Prints what it
//       made; DIR/created lists the home directories the first apply makes.
//   drelk_perf --generate-deep LEVELS DIR a home whose one package has its
//       links at the bottom of a chain of LEVELS directories.
//   drelk_perf --undo-apply DIR           removes what a first apply (or the
//       link baseline) added to DIR/home, so that the next one is first again.
//   drelk_perf --in-the-way DIR           a file of the user's at two places
//       of each package, put back from its backup where there is one.
//   drelk_perf --baseline=link|relink|backup|scan REPO HOME
//       link: mkdir + symlink for every package entry; relink: lstat and
//       readlink of every place, then the scan; backup: link, with a rename
//       to PLACE.drelk-backup of what is in the way, then the scan; scan: one
//       walk of HOME reading every link and testing the ones into REPO.
//   drelk_perf --baseline=unlink REPO HOME PACKAGE
//       each link of PACKAGE made a copy (synced, renamed over it), each
//       directory of copies synced once, then the package deleted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// baselineLink where a file stands in the way of a link: it is renamed to
// PLACE.drelk-backup first. Then one walk of home for stale links.
int baselineBackup(const std::string& repo, const std::string& home) {
  long failures = 0;
  for (const std::string& pkg : listPackages(repo)) {
    std::string files = repo + "/" + pkg + "/files";
    walkTree(files, [&](int, const char*, const std::string& path, unsigned char type) {
      std::string place = home + path.substr(files.size());
      if (type == DT_DIR) {
        if (::mkdir(place.c_str(), 0755) != 0 && errno != EEXIST) ++failures;
        return;
      }
      if (::symlink(path.c_str(), place.c_str()) == 0) return;
      if (errno != EEXIST || ::rename(place.c_str(), (place + ".drelk-backup").c_str()) != 0 ||
          ::symlink(path.c_str(), place.c_str()) != 0) {
        ++failures;
      }
    });
  }
  std::printf("%ld %ld\n", failures, scanStale(repo, home));
  return failures == 0 ? 0 : 1;
}

// What unlink of one package must do at the least to keep every byte
// through a power cut: each link whose content is the package file's path
// becomes a copy (made beside it, synced, renamed over it), each directory
// holding copies is synced once, and only then the package goes (its files,
// then its directories, deepest first).
int baselineUnlink(const std::string& repo, const std::string& home, const std::string& pkg) {
  long failures = 0;
  const std::string files = repo + "/" + pkg + "/files";
  std::vector<std::string> copiedDirs, doomedFiles, doomedDirs;
  char buf[PATH_MAX + 1];
  static char chunk[64 * 1024];
  walkTree(files, [&](int, const char*, const std::string& path, unsigned char type) {
    if (type == DT_DIR) {
      doomedDirs.push_back(path);
      return;
    }
    doomedFiles.push_back(path);
    const std::string place = home + path.substr(files.size());
    const ssize_t n = ::readlink(place.c_str(), buf, PATH_MAX);
    if (n < 0 || path.compare(0, std::string::npos, buf, static_cast<size_t>(n)) != 0) return;
    const std::string tmp = parentOf(place) + "/.bare-copy";
    const int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (from < 0 || ::fstat(from, &st) != 0) {
      ++failures;
      if (from >= 0) ::close(from);
      return;
    }
    const int to = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    bool ok = to >= 0;
    for (ssize_t got; ok && (got = ::read(from, chunk, sizeof chunk)) != 0;) {
      ok = got > 0 && ::write(to, chunk, static_cast<size_t>(got)) == got;
    }
    ok = ok && ::fsync(to) == 0;
    if (to >= 0) ok = ::close(to) == 0 && ok;
    ::close(from);
    if (!ok || ::rename(tmp.c_str(), place.c_str()) != 0) {
      ++failures;
      return;
    }
    if (copiedDirs.empty() || copiedDirs.back() != parentOf(place))
      copiedDirs.push_back(parentOf(place));
  });
  std::sort(copiedDirs.begin(), copiedDirs.end());
  copiedDirs.erase(std::unique(copiedDirs.begin(), copiedDirs.end()), copiedDirs.end());
  for (const std::string& dir : copiedDirs) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) ++failures;
    if (fd >= 0) ::close(fd);
  }
  for (const std::string& f : doomedFiles) {
    if (::unlink(f.c_str()) != 0) ++failures;
  }
  for (auto it = doomedDirs.rbegin(); it != doomedDirs.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) ++failures;
  }
  for (const std::string& last : {files, repo + "/" + pkg + "/config.lua"}) {
    if (::remove(last.c_str()) != 0) ++failures;
  }
  if (::rmdir((repo + "/" + pkg).c_str()) != 0) ++failures;
  std::printf("%ld\n", failures);
  return failures == 0 ? 0 : 1;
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
  std::string scratch, home, repo, answers;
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
  for (const PackageEntry& e : pkg.entries) {
    std::string src = dir + "/files/" + e.rel;
    if (e.isDir) {
      makeDirs(src);
      continue;
    }
    writeFile(src, pkg.name + " " + e.rel + "\n");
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
  w.answers = scratch + "/answers";
  makeDir(w.home);
  makeDir(w.repo);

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

int generateCmd(const std::string& sizeWord, const std::string& seed, const std::string& dir) {
  std::optional<Size> size = parseSize(sizeWord);
  if (!size) die("unknown size " + sizeWord);
  progress("generating " + size->name + " in " + dir);
  World w = generate(*size, std::strtoull(seed.c_str(), nullptr, 10), dir);
  std::string created;
  for (const std::string& d : w.createdDirs) created += d + "\n";
  writeFile(dir + "/created", created);
  std::printf("size=%s packages=%d files=%ld home_entries=%ld home_dirs=%ld home_links=%ld "
              "links_into_repo=%ld stale=%ld\n",
              size->name.c_str(), size->packages, w.packageFiles, size->homeEntries, w.stats.dirs,
              w.stats.links, w.stats.ownedLinks, w.stats.staleLinks);
  return 0;
}

// Every home link whose content is a package file's path goes, then the
// directories the first apply made, deepest first.
int undoApplyCmd(const std::string& dir) {
  const std::string home = dir + "/home", repo = dir + "/repo";
  char buf[PATH_MAX + 1];
  for (const std::string& pkg : listPackages(repo)) {
    const std::string files = repo + "/" + pkg + "/files";
    walkTree(files, [&](int, const char*, const std::string& path, unsigned char type) {
      if (type == DT_DIR) return;
      const std::string place = home + path.substr(files.size());
      ssize_t n = ::readlink(place.c_str(), buf, PATH_MAX);
      if (n >= 0 && path.compare(0, std::string::npos, buf, static_cast<size_t>(n)) == 0) {
        ::unlink(place.c_str());
      }
    });
  }
  FILE* f = std::fopen((dir + "/created").c_str(), "r");
  if (f == nullptr) die(errnoText("open", dir + "/created"));
  std::vector<std::string> created;
  for (char line[PATH_MAX + 2]; std::fgets(line, sizeof line, f) != nullptr;) {
    created.emplace_back(line, std::strcspn(line, "\n"));
  }
  std::fclose(f);
  std::sort(created.rbegin(), created.rend());  // children before parents
  for (const std::string& d : created) ::rmdir(d.c_str());
  return 0;
}

// A file of the user's at each package's two top dotfiles (.<pkg>rc and
// .<pkg>_profile), in the way of their links: put back from its backup where
// apply --backup moved it (undo the apply first), else written anew.
int inTheWayCmd(const std::string& dir) {
  const std::string home = dir + "/home";
  for (const std::string& pkg : listPackages(dir + "/repo")) {
    for (const char* top : {"rc", "_profile"}) {
      const std::string place = home + "/." + pkg + top;
      if (exists(place)) continue;
      if (::rename((place + ".drelk-backup").c_str(), place.c_str()) != 0) {
        writeFile(place, "the user's own\n");
      }
    }
  }
  return 0;
}

// A home whose package a (targeting "~", holding f) has its link f and a
// stale link at the bottom of a chain of levels directories of 20-letter
// names below ~/deep, far longer than the system takes as one path.
int generateDeepCmd(const std::string& levelsWord, const std::string& dir) {
  const int levels = std::atoi(levelsWord.c_str());
  if (levels < 1) die("levels must be positive: " + levelsWord);
  const std::string home = dir + "/home", files = dir + "/repo/a/files";
  makeDirs(home + "/deep");
  makeDirs(files);
  writeFile(dir + "/repo/a/config.lua", "return { target = { default = \"~\" } }\n");
  writeFile(files + "/f", "f\n");
  int fd = ::open((home + "/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name(20, 'x');
  for (int i = 0; i < levels && fd >= 0; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) die(errnoText("mkdir", name));
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) die(errnoText("open", home + "/deep"));
  if (::symlinkat((files + "/f").c_str(), fd, "f") != 0 ||
      ::symlinkat((files + "/gone").c_str(), fd, "stale") != 0) {
    die(errnoText("symlink", home + "/deep/..."));
  }
  ::close(fd);
  std::printf("levels=%d\n", levels);
  return 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: drelk_perf --generate small|medium|large|P:F:N SEED DIR\n"
               "       drelk_perf --generate-deep LEVELS DIR\n"
               "       drelk_perf --undo-apply DIR\n"
               "       drelk_perf --in-the-way DIR\n"
               "       drelk_perf --baseline=link|relink|backup|scan REPO HOME\n"
               "       drelk_perf --baseline=unlink REPO HOME PACKAGE\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 5 && mode == "--generate") return generateCmd(argv[2], argv[3], argv[4]);
  if (argc == 4 && mode == "--generate-deep") return generateDeepCmd(argv[2], argv[3]);
  if (argc == 3 && mode == "--undo-apply") return undoApplyCmd(argv[2]);
  if (argc == 3 && mode == "--in-the-way") return inTheWayCmd(argv[2]);
  if (argc == 4 && mode == "--baseline=backup") return baselineBackup(argv[2], argv[3]);
  if (argc == 4 && mode == "--baseline=link") return baselineLink(argv[2], argv[3]);
  if (argc == 4 && mode == "--baseline=relink") return baselineRelink(argv[2], argv[3]);
  if (argc == 4 && mode == "--baseline=scan") return baselineScan(argv[2], argv[3]);
  if (argc == 5 && mode == "--baseline=unlink") return baselineUnlink(argv[2], argv[3], argv[4]);
  usage();
}
