// No data lost: seeded random sequences of add, apply (with --prune, or with
// random answers to the stale-link dialogue), unlink and remove, mixed with
// what a user does by hand, over a generated home and repository, running
// the built binary. After every step each user file's bytes are still in a
// regular file somewhere in the home (the repository lies inside it), except
// the files the user deleted by hand and those an unlink or remove was asked
// to delete without an owned link at their place to restore.
//
// DRELK_NODATALOSS_SEED=n runs that seed only; DRELK_NODATALOSS_STEPS=n sets
// the steps per seed; DRELK_NODATALOSS_LOG=1 prints every step.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "path.h"
#include "repo.h"
#include "safety_support.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

const char* const kHomeDirs[] = {"", ".config", ".config/app", ".config/app/sub", "docs"};
const char* const kNames[] = {"a", "b", ".rc", "x.tmp", "notes.txt", "..dots"};
const char* const kPackages[] = {"alpha", "beta", "gamma", "delta"};

// Every path below root (root excluded), never through a link.
void listBelow(const std::string& root, std::vector<std::string>& out) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = root + "/" + name;
    out.push_back(path);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) listBelow(path, out);
  }
}

bool isRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the place holds a link whose destination lies within filesAbs,
// or one that leads to the regular repository file itself, however spelled.
bool holdsOwnedLink(const std::string& place, const std::string& filesAbs,
                    const std::string& repoFile) {
  if (!isSymlink(place)) return false;
  const std::string content = readLink(place);
  const std::string dest =
      isAbs(content) ? clean(content) : join(dirName(place), content);
  struct stat at, file;
  return liesWithin(dest, filesAbs) ||
         (::stat(place.c_str(), &at) == 0 && ::lstat(repoFile.c_str(), &file) == 0 &&
          at.st_dev == file.st_dev && at.st_ino == file.st_ino);
}

class Scenario {
 public:
  explicit Scenario(unsigned seed) : rng_(seed), seed_(seed) {
    makeDirs(repo());
    makeLink(repo(), repoLink());
    for (const char* dir : kHomeDirs) makeDirs(join(home(), dir));
    makePackage("alpha", home(), "");
    makePackage("beta", home() + "/.config", "");
    makePackage("gamma", home() + "/.config/app", "ignore = { '*.tmp' }");
    for (int i = 0; i < 6; ++i) newRepoFile();
    for (int i = 0; i < 6; ++i) newHomeFile();
    step("apply", {"apply"}, answers(4));
  }

  std::string home() const { return tmp_ / "home"; }
  std::string repo() const { return home() + "/.dotfiles"; }
  // The repository under another name, outside the home: apply and unlink
  // are run under either, so links spell it both ways.
  std::string repoLink() const { return tmp_ / "dotlink"; }

  // One random step; false once a property broke (the failure is recorded).
  bool randomStep() {
    switch (pick(18)) {
      case 0: case 1: newHomeFile(); break;
      case 2: case 3: addFile(); break;
      case 4: addDirectory(); break;
      case 5: case 6: step("apply", {"apply"}, answers(pick(4))); break;
      case 7: step("apply --prune", {"apply", "--prune"}, ""); break;
      case 8: case 9: case 10: unlinkSomething(); break;
      case 11: deleteRepoFile(); break;
      case 12: moveRepoFile(); break;
      case 13: replaceLinkByFile(); break;
      case 14: makeMissingPackage(); break;
      case 15: deleteHomeFile(); break;
      default: newRepoFile(); break;
    }
    return !::testing::Test::HasFailure();
  }

  std::string history() const {
    std::string out = "seed " + std::to_string(seed_) + ":\n";
    for (const std::string& line : log_) out += "  " + line + "\n";
    return out;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T, size_t N>
  const T& pickFrom(const T (&items)[N]) {
    return items[pick(N)];
  }
  const std::string& pickFrom(const std::vector<std::string>& items) { return items[pick(items.size())]; }

  std::string freshContent() {
    std::string s = "data " + std::to_string(nextId_++) + " ";
    const size_t n = pick(300);
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(pick(256));
    return s;
  }

  void makePackage(const std::string& name, const std::string& target, const std::string& more) {
    writeFile(repo() + "/" + name + "/config.lua",
              "return { target = { " + std::string(osKey) + " = '" + target + "' }" +
                  (more.empty() ? "" : ", " + more) + " }\n");
    makeDirs(repo() + "/" + name + "/files");
  }

  // Paths below the home that are outside the repository.
  std::vector<std::string> homePaths(const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> all, out;
    listBelow(home(), all);
    for (const std::string& p : all) {
      if (!liesWithin(p, repo()) && keep(p)) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> repoFiles() {
    std::vector<std::string> all, out;
    listBelow(repo(), all);
    for (const std::string& p : all) {
      if (isRegular(p) && baseName(p) != "config.lua") out.push_back(p);
    }
    return out;
  }

  void track(const std::string& path, const std::string& content) {
    writeFile(path, content);
    tracked_.insert(content);
  }

  // ---- What the user does by hand ----

  void newHomeFile() {
    const std::string dir = join(home(), pickFrom(kHomeDirs));
    const std::string path = dir + "/" + pickFrom(kNames);
    if (!isDirectory(dir) || exists(path)) return;
    // Now and then a named pipe, which add must refuse, alone or in a directory.
    if (pick(8) == 0) {
      log_.push_back("user makes the named pipe " + path);
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
      return;
    }
    log_.push_back("user creates " + path);
    track(path, freshContent());
  }

  void newRepoFile() {
    const std::string pkg = pickFrom(kPackages);
    const std::string files = repo() + "/" + pkg + "/files";
    const std::string dir = pick(3) == 0 ? files + "/" + pickFrom(kNames) : files;
    const std::string path = dir + "/" + pickFrom(kNames);
    if (!isDirectory(files) || exists(path) || (exists(dir) && !isDirectory(dir))) return;
    log_.push_back("user creates " + path);
    track(path, freshContent());
  }

  void deleteRepoFile() {
    const std::vector<std::string> files = repoFiles();
    if (files.empty()) return;
    const std::string path = pickFrom(files);
    log_.push_back("user deletes " + path);
    tracked_.erase(readFile(path));
    ::unlink(path.c_str());
  }

  void moveRepoFile() {
    const std::vector<std::string> files = repoFiles();
    if (files.empty()) return;
    const std::string from = pickFrom(files);
    const std::string to = dirName(from) + "/" + pickFrom(kNames) + ".moved";
    if (exists(to)) return;
    log_.push_back("user moves " + from + " to " + to);
    ::rename(from.c_str(), to.c_str());
  }

  void makeMissingPackage() {
    const std::string name = pickFrom(kPackages);
    if (exists(repo() + "/" + name)) return;
    const std::string target = join(home(), pickFrom(kHomeDirs));
    log_.push_back("user makes package " + name + " for " + target);
    makePackage(name, target, pick(2) == 0 ? "ignore = { 'x.tmp', 'a/**' }" : "");
  }

  void deleteHomeFile() {
    const std::vector<std::string> files = homePaths(isRegular);
    if (files.empty()) return;
    const std::string path = pickFrom(files);
    log_.push_back("user deletes " + path);
    tracked_.erase(readFile(path));
    ::unlink(path.c_str());
  }

  void replaceLinkByFile() {
    const std::vector<std::string> links = homePaths([](const std::string& p) { return isSymlink(p); });
    if (links.empty()) return;
    const std::string path = pickFrom(links);
    log_.push_back("user replaces the link " + path + " by a file");
    ::unlink(path.c_str());
    track(path, freshContent());
  }

  // ---- The program ----

  std::string answers(size_t lines) {
    static const char* const kAnswers[] = {"p\n", "i\n", "u\n", "\n", "P \r\n", "prune\n", "x\n"};
    std::string out;
    for (size_t i = 0; i < lines; ++i) out += pickFrom(kAnswers);
    if (pick(4) == 0) out += "p";  // a last answer without its line feed
    return out;
  }

  // Up to three answers: the merge question or the name, the name or the
  // target, the target; fewer lines leave the rest to the end of input.
  std::string addAnswers() {
    std::vector<std::string> names = {"\n", "newpkg\n", ".hidden\n"};
    for (const char* p : kPackages) names.push_back(std::string(p) + "\n");
    std::vector<std::string> targets = {"\n", "~/.config\n"};
    for (const char* d : kHomeDirs) targets.push_back(join(home(), d) + "\n");
    std::vector<std::string> first = names;
    first.insert(first.end(), {"y\n", "n\n", "\n"});
    const std::string all = pickFrom(first) + pickFrom(pick(2) == 0 ? names : targets) + pickFrom(targets);
    size_t cut = all.size();
    for (size_t drop = pick(4); drop > 0 && cut > 0; --drop) cut = all.rfind('\n', cut - 2) + 1;
    return all.substr(0, cut);
  }

  void addFile() {
    const std::vector<std::string> files = homePaths([](const std::string& p) { return !isDirectory(p) && !isSymlink(p); });
    if (files.empty()) return;
    const std::string path = pickFrom(files);
    step("add " + path, {"add", path}, addAnswers());
  }

  void addDirectory() {
    std::vector<std::string> dirs = homePaths(isDirectory);
    dirs.push_back(home());
    const std::string path = pickFrom(dirs);
    step("add " + path, {"add", path}, addAnswers());
  }

  std::string randomSpec() {
    std::vector<std::string> repoEntries;
    listBelow(repo(), repoEntries);
    switch (pick(4)) {
      case 0:
        return pickFrom(kPackages);
      case 1: {
        const std::string pkg = pickFrom(kPackages);
        std::vector<std::string> top;
        listBelow(repo() + "/" + pkg + "/files", top);
        if (top.empty()) return pkg;
        const std::string e = pickFrom(top);
        return pkg + ":" + baseName(e);
      }
      case 2: {
        if (repoEntries.empty()) return pickFrom(kPackages);
        return pickFrom(repoEntries);
      }
      default: {
        const std::vector<std::string> places = homePaths([](const std::string&) { return true; });
        if (places.empty()) return pickFrom(kPackages);
        return pickFrom(places);
      }
    }
  }

  // The regular files an unlink or remove of spec may delete without
  // restoring: those below the part it deletes whose place holds no owned
  // link. Nothing when the command would fail before deleting.
  std::set<std::string> mayLose(const std::string& spec, bool dryRun) {
    if (dryRun) return {};
    // The library resolves package specs the way the program will.
    ScopedEnv homeEnv("HOME", home());
    ScopedEnv repoEnv("DRELK_REPO", repo());
    Result<Repository> repository = Repository::find();
    Result<PackageSpec> resolved = resolvePackageSpec(*repository, spec);
    if (!resolved.ok() || resolved->pkgName.empty() || resolved->pkgName[0] == '.') return {};
    const std::string pkgDir = join(repo(), resolved->pkgName);
    Result<packageConfig> cfg = loadConfig(join(pkgDir, "config.lua"), {});
    if (!cfg.ok()) return {};
    Result<std::string> target = selectTarget(*cfg);
    if (!target.ok()) return {};
    const std::string files = join(pkgDir, "files");
    std::string part = pkgDir;
    if (!resolved->relPath.empty()) {
      const std::string rel = clean(resolved->relPath);
      if (leavesBase(rel) || isAbs(rel)) return {};
      part = join(files, rel);
    }
    std::vector<std::string> below{part};
    listBelow(part, below);
    std::set<std::string> lost;
    for (const std::string& path : below) {
      if (!isRegular(path)) continue;
      if (!liesWithin(path, files)) {
        lost.insert(readFile(path));  // beside the files directory: never restored
        continue;
      }
      const std::string place = join(*target, relPath(files, path).value());
      if (!holdsOwnedLink(place, files, path)) lost.insert(readFile(path));
    }
    return lost;
  }

  void unlinkSomething() {
    const std::string spec = randomSpec();
    const bool dryRun = pick(4) == 0;
    const std::string word = pick(2) == 0 ? "unlink" : "remove";
    std::vector<std::string> args{word, spec};
    if (dryRun) args.push_back("--dry-run");
    const std::set<std::string> allowed = step(word + " " + spec + (dryRun ? " --dry-run" : ""), args, "");
    // What was allowed to go and went is no longer tracked.
    const std::multiset<std::string> now = regularFileContents(home());
    size_t gone = 0;
    for (const std::string& content : allowed) {
      if (now.count(content) == 0 && tracked_.erase(content) != 0) ++gone;
    }
    if (gone != 0) log_.back() += "  (deleted without a link to restore: " + std::to_string(gone) + ")";
  }

  // Runs the program and checks that nothing but the allowed losses went;
  // returns those.
  std::set<std::string> step(const std::string& what, const std::vector<std::string>& args,
                             const std::string& input) {
    // add keeps the one name: its guards against adopting the repository
    // compare names.
    const bool otherName = args[0] != "add" && pick(3) == 0;
    std::map<std::string, std::string> env{{"HOME", home()}, {"DRELK_REPO", otherName ? repoLink() : repo()}};
    const std::multiset<std::string> before = regularFileContents(home());
    std::set<std::string> allowed;
    if (args[0] == "unlink" || args[0] == "remove") allowed = mayLose(args[1], args.size() > 2);
    const RunResult r = runProgram(drelkBinary(), args, env, home(), input);
    log_.push_back(what + (otherName ? " (repository as " + repoLink() + ")" : "") +
                   (input.empty() ? "" : "  <<< " + visible(input)) + "  => " +
                   std::to_string(r.status) + (r.err.empty() ? "" : " " + visible(r.err)));
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << history();
    if (r.status == 0) {
      EXPECT_EQ(r.err, "") << history();
    } else {
      EXPECT_TRUE(r.err.rfind("drelk: ", 0) == 0 && r.err.find('\n') == r.err.size() - 1)
          << visible(r.err) << "\n" << history();
    }
    const std::multiset<std::string> after = regularFileContents(home());
    for (const std::string& content : tracked_) {
      if (after.count(content) != 0 || allowed.count(content) != 0) continue;
      ADD_FAILURE() << "the bytes of a file are gone after: " << what << "\n"
                    << "  content begins " << visible(content.substr(0, 24)) << "\n"
                    << "  it was " << (before.count(content) != 0 ? "" : "already missing ")
                    << "present before the step\n"
                    << history();
      break;
    }
    return allowed;
  }

  TempDir tmp_;
  std::mt19937 rng_;
  unsigned seed_;
  int nextId_ = 0;
  std::set<std::string> tracked_;
  std::vector<std::string> log_;
};

unsigned envNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(NoDataLoss, RandomSequencesOfCommandsKeepEveryUserFile) {
  std::vector<unsigned> seeds{1, 2, 3};
  if (std::getenv("DRELK_NODATALOSS_SEED") != nullptr) seeds = {envNumber("DRELK_NODATALOSS_SEED", 1)};
  const unsigned steps = envNumber("DRELK_NODATALOSS_STEPS", 150);
  for (unsigned seed : seeds) {
    Scenario run(seed);
    for (unsigned i = 0; i < steps; ++i) {
      if (!run.randomStep()) return;
    }
    if (envNumber("DRELK_NODATALOSS_LOG", 0) != 0) std::cout << run.history();
  }
}

}  // namespace
}  // namespace drelk::testing
