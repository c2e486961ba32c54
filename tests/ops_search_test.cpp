// The searches of one command, one per target root and shared by its
// packages: the built binary against the reference program, which searches
// with one plain walk per package, and runs whose search meets what a
// shared search could get wrong (threads within a descriptor limit, paths
// too long to name, links made or changed after the root was searched).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "config.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

using OpsSearch = Cli;

// The reference program beside the binary under test.
std::string plainBinary() { return drelkBinary() + "_reference"; }

// Builds the same random home and repository from a seed, anywhere.
class RandomWorld {
 public:
  RandomWorld(unsigned seed, const World& w) : rng_(seed), w_(w) {}

  void build() {
    const char* roots[] = {"~", "~", "~/.config", "~/.config/app", "~/t", "t-rel"};
    const int packages = 2 + pick(4);
    for (int p = 0; p < packages; ++p) {
      const std::string name = "p" + std::to_string(p);
      const std::string root = roots[pick(6)];
      // Some packages are switched off, some have no files directory.
      const int shape = pick(10);
      w_.pkg(name, shape == 0 ? "return { target = { {OS} = false } }"
                              : "return { target = { default = '" + root + "' } }");
      if (shape == 1) removeAll(w_.files(name));
      for (int f = pick(6); f > 0; --f) {
        const std::string at = w_.files(name) + "/" + randomRel();
        if (shape != 1 && isFree(at)) writeFile(at, "x");
      }
      const std::string dangling = w_.files(name) + "/" + randomRel();
      if (shape == 2 && isFree(dangling)) makeLink(w_.files(name) + "/missing", dangling);
      packageRoots_.push_back({name, root});
    }
    makeDirs(w_.home + "/t-rel");
    for (int l = 4 + pick(12); l > 0; --l) addLink();
    if (pick(3) == 0) deepChain();
    if (pick(2) == 0) wideDirectories();
    if (pick(3) == 0) manyLinksOfOnePackage();
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  // Nothing is at path, and no non-directory stands among its parents.
  static bool isFree(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string parent = path.substr(0, slash);
      if (exists(parent) && (isSymlink(parent) || !S_ISDIR(modeOfType(parent)))) return false;
    }
    return !exists(path);
  }
  static mode_t modeOfType(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  std::string randomRel() {
    static const char* names[] = {"a", "b", ".config", "app", "t", "z", "B", "x.tmp"};
    std::string rel = names[pick(8)];
    for (int depth = pick(3); depth > 0; --depth) rel += std::string("/") + names[pick(8)];
    return rel;
  }

  // A link somewhere below home: into a package (present or gone file,
  // absolute or relative), into the files directory itself or its name with
  // letters appended, a dangling chain, or a loop.
  void addLink() {
    const std::string at = w_.home + "/" + randomRel();
    if (!isFree(at) || !isFree(at + ".next") || !isFree(at + ".loop")) return;
    const auto& [pkgName, root] =
        packageRoots_[static_cast<size_t>(pick(static_cast<int>(packageRoots_.size())))];
    const std::string files = w_.files(pkgName);
    const std::string rel = randomRel();
    switch (pick(7)) {
      case 0:
        makeLink(files + "/" + rel, at);
        break;
      case 1: {  // relative, through the link's own directory
        std::string up;
        for (size_t i = w_.home.size() + 1; i < at.size(); ++i) {
          if (at[i] == '/') up += "../";
        }
        makeLink(up + ".dotfiles/" + pkgName + "/files/" + rel, at);
        break;
      }
      case 2:
        makeLink(files, at);
        break;
      case 3:
        makeLink(files + "x/" + rel, at);
        break;
      case 4:
        makeLink(at + ".next", at);
        makeLink(files + "/gone", at + ".next");
        break;
      case 5:
        makeLink(at + ".loop", at);
        makeLink(at, at + ".loop");
        break;
      default:
        writeFile(at, "user file");
        break;
    }
    (void)root;
  }

  const std::string& somePackage() {
    return packageRoots_[static_cast<size_t>(pick(static_cast<int>(packageRoots_.size())))].first;
  }

  // A chain of directories deeper than the descriptors a run may open, with
  // links at its bottom.
  void deepChain() {
    std::string at = w_.home + "/deep";
    for (int i = 0; i < 300; ++i) at += "/d";
    makeDirs(at);
    makeLink(w_.files(somePackage()) + "/gone", at + "/stale");
    makeLink(w_.files(somePackage()) + "/" + randomRel(), at + "/maybe");
  }

  // Enough directories for the search to use its threads.
  void wideDirectories() {
    for (int i = 0; i < 40; ++i) {
      const std::string dir = w_.home + "/wide/" + std::to_string(i % 5) + "/" + std::to_string(i);
      makeLink(w_.files(somePackage()) + "/" + randomRel(), dir + "/l");
      writeFile(dir + "/f", "");
    }
  }

  // Enough links of one package, present and stale, for their staleness
  // tests to be shared among threads.
  void manyLinksOfOnePackage() {
    const std::string files = w_.files(somePackage());
    for (int i = 0; i < 300; ++i) {
      const std::string at = w_.home + "/many/" + std::to_string(i % 7) + "/" + std::to_string(i);
      makeLink(files + "/" + randomRel(), at);
    }
  }

  std::mt19937 rng_;
  const World& w_;
  std::vector<std::pair<std::string, std::string>> packageRoots_;
};

// The environment of a run with the listing shim preloaded where the build
// has it, for seeds whose listings give no kinds, or name entries that are
// gone (as if removed right after their directory was read), or both.
std::map<std::string, std::string> listingShimEnv(std::map<std::string, std::string> env,
                                                  unsigned seed) {
#ifdef DRELK_READDIR_SHIM
  if (seed % 4 == 0) return env;
  env["LD_PRELOAD"] = DRELK_READDIR_SHIM;
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1";
  if (seed % 4 != 2) env["DRELK_SHIM_UNKNOWN_KINDS"] = "1";
  if (seed % 4 != 1) env["DRELK_SHIM_PHANTOMS"] = "0-gone:d,a-gone:l,zz-gone:u";
#else
  (void)seed;
#endif
  return env;
}

// What one run shows, with the world's own directory written as {T}.
std::string outcome(const World& w, const RunResult& r) {
  return replaceAll("status " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err +
                        "tree:\n" + tree(w.tmp.path()),
                    w.tmp.path(), "{T}");
}

// Homes from a seed: random packages and links, now and then a chain of
// directories deeper than the descriptor limit the runs get, or enough
// directories for the search to use its threads; most seeds run under the
// listing shim.
TEST_F(OpsSearch, GivesTheResultsOfOneWalkPerPackage) {
  const std::vector<std::vector<std::string>> steps = {
      {"status"}, {"apply", "--prune"}, {"status"}, {"apply"}, {"status"}, {"apply", "--backup"},
      {"status"}};
  ScopedDescriptorLimit limit(128);
  for (unsigned seed = 1; seed <= 40; ++seed) {
    World shared, plain;
    RandomWorld(seed, shared).build();
    RandomWorld(seed, plain).build();
    ASSERT_EQ(outcome(shared, RunResult{}), outcome(plain, RunResult{})) << "seed " << seed;
    for (const auto& args : steps) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + args[0] + " " +
                   (args.size() > 1 ? args[1] : ""));
      const RunResult a = runProgram(drelkBinary(), args, listingShimEnv(shared.env, seed),
                                     shared.cwd, "p\ni\n\np\n");
      const RunResult b = runProgram(plainBinary(), args, listingShimEnv(plain.env, seed),
                                     plain.cwd, "p\ni\n\np\n");
      ASSERT_EQ(outcome(shared, a), outcome(plain, b));
    }
  }
}

// A package a that targets ~, holding f, and below ~/deep a chain of levels
// directories of 20-letter names with a's link f and a stale link of a at
// its bottom, whose path it returns.
std::string deepHome(const World& w, int levels) {
  w.pkg("a", onThisOs("~"));
  w.file("a", "f", "x");
  return makeChain(w.home + "/deep", std::string(20, 'x'), levels,
                   {{"f", w.files("a") + "/f"}, {"stale", w.files("a") + "/gone"}});
}

// Paths below a target root longer than the system takes are searched like
// any other: status and a prune give at the bottom of 300 levels of
// 20-letter names what they give at the bottom of two.
TEST_F(OpsSearch, StatusAndPruneReachThemAsAShallowTree) {
  for (int levels : {2, 300}) {
    SCOPED_TRACE(std::to_string(levels) + " levels");
    World w;
    const std::string bottom = deepHome(w, levels);
    auto shown = [&](const RunResult& r) {
      return "status " + std::to_string(r.status) + "\n" + replaceAll(r.out, bottom, "{D}") + r.err;
    };
    EXPECT_EQ(shown(w.run({"status"})), "status 0\na: stale links (1)\n  {D}/stale\n");
    EXPECT_EQ(shown(w.run({"apply", "--prune"})), "status 0\nremoved {D}/stale\n");
    EXPECT_EQ(shown(w.run({"status"})), "status 0\na: ok\n");
    removeDeep(w.home + "/deep");
  }
}

// Another process that turns the directories dir/0 ... dir/(count - 1) into
// files and back, again and again, until it is destroyed: each is renamed
// aside (with what it holds), a file takes its name for a moment, and it is
// renamed back.
class Churn {
 public:
  Churn(const std::string& dir, int count) {
    std::vector<std::pair<std::string, std::string>> names;
    for (int i = 0; i < count; ++i) {
      const std::string at = dir + "/" + std::to_string(i);
      names.push_back({at, dir + "/." + std::to_string(i)});
    }
    pid_ = fork();
    if (pid_ != 0) return;
    for (;;) {
      for (const auto& [at, aside] : names) {
        if (rename(at.c_str(), aside.c_str()) != 0) _exit(1);
        const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || close(fd) != 0 || unlink(at.c_str()) != 0) _exit(1);
        if (rename(aside.c_str(), at.c_str()) != 0) _exit(1);
      }
    }
  }
  ~Churn() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

 private:
  pid_t pid_;
};

// Below the target root, a directory that is a file by the time the search
// opens it, or reads a link in it, is passed over as one that vanished is:
// the scan (drelk) and the walk (the reference program) both, over many runs
// of status and of a prune while another process churns directories into
// files and back.
TEST_F(OpsSearch, SearchPassesOverDirectoriesReplacedByFilesMeanwhile) {
  pkg("a", onThisOs("~"));
  for (int i = 0; i < 40; ++i) makeDirs(home + "/c/" + std::to_string(i) + "/inner");
  for (int i = 0; i < 60; ++i)
    makeDirs(home + "/w/" + std::to_string(i % 6) + "/" + std::to_string(i));
  link("z", "{R}/a/files/gone");
  const Churn churn(home + "/c", 40);
  for (const std::string& bin : {drelkBinary(), plainBinary()}) {
    SCOPED_TRACE(bin);
    int failed = 0;
    for (int n = 0; n < 200 && failed < 3; ++n) {
      const bool prune = n % 3 == 2;
      const std::vector<std::string> args =
          prune ? std::vector<std::string>{"apply", "--prune"} : std::vector<std::string>{"status"};
      const RunResult r = runProgram(bin, args, env, cwd, "");
      const bool right =
          prune ? ran(r, "removed {H}/z\n", "", 0) : ran(r, "a: stale links (1)\n  {H}/z\n", "", 0);
      if (!right) {
        ++failed;
        ADD_FAILURE() << "run " << n << ": " << visible(r.out + r.err);
      }
      if (!exists(home + "/z")) link("z", "{R}/a/files/gone");
    }
  }
}

// The search costs linearly with depth: status at the bottom of 5,000
// levels of 20-letter names, far longer than the system takes whole, makes
// at most ten times the calls it makes at the bottom of 500, in the scan
// (drelk) and in the walk (the reference program), as the calls shim counts
// them.
TEST_F(OpsSearch, TheSearchCostsLinearlyWithDepth) {
#ifndef DRELK_CALLS_SHIM
  GTEST_SKIP() << "the calls shim needs Linux with glibc";
#else
  for (const std::string& bin : {drelkBinary(), plainBinary()}) {
    SCOPED_TRACE(bin);
    std::map<int, unsigned long> calls;
    for (const int levels : {500, 5000}) {
      World w;
      const std::string bottom = deepHome(w, levels);
      std::map<std::string, std::string> shimEnv = w.env;
      shimEnv["LD_PRELOAD"] = DRELK_CALLS_SHIM;
      shimEnv["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1";
      shimEnv["DRELK_CALLS_LOG"] = w.tmp / "calls";
      EXPECT_TRUE(Ran(runProgram(bin, {"status"}, shimEnv, w.cwd, ""),
                      "a: stale links (1)\n  " + bottom + "/stale\n", "", 0));
      const std::string log = readFile(w.tmp / "calls");
      calls[levels] = std::stoul(log.substr(log.find(' ') + 1));
      removeDeep(w.home + "/deep");
    }
    EXPECT_LE(calls[5000], 10 * calls[500]) << calls[500] << " calls at 500 levels";
  }
#endif
}

// A target root is searched once however many packages move entries aside
// in it: apply --backup of six packages, each with a file of its own in the
// way, makes fewer calls beyond those of one such package than one search of
// the 300 directories of the home takes, as the calls shim counts them.
TEST_F(OpsSearch, BackupsSearchTheHomeOnce) {
#ifndef DRELK_CALLS_SHIM
  GTEST_SKIP() << "the calls shim needs Linux with glibc";
#else
  const int dirs = 300;
  std::map<int, unsigned long> calls;
  for (const int packages : {1, 6}) {
    World w;
    for (int i = 0; i < dirs; ++i)
      makeDirs(w.home + "/d/" + std::to_string(i % 10) + "/" + std::to_string(i));
    std::string backedUp;
    for (int p = 0; p < packages; ++p) {
      const std::string name = "p" + std::to_string(p);
      w.pkg(name, onThisOs("~"));
      w.file(name, name + "rc", "x");
      writeFile(w.home + "/" + name + "rc", "mine");
      backedUp += "backed up {H}/" + name + "rc to {H}/" + name + "rc.drelk-backup\n";
    }
    std::map<std::string, std::string> shimEnv = w.env;
    shimEnv["LD_PRELOAD"] = DRELK_CALLS_SHIM;
    shimEnv["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1";
    shimEnv["DRELK_CALLS_LOG"] = w.tmp / "calls";
    EXPECT_TRUE(w.ran(runProgram(drelkBinary(), {"apply", "--backup"}, shimEnv, w.cwd, ""),
                      backedUp, "", 0));
    const std::string log = readFile(w.tmp / "calls");
    calls[packages] = std::stoul(log.substr(log.find(' ') + 1));
  }
  EXPECT_LT(calls[6] - calls[1], static_cast<unsigned long>(dirs))
      << calls[1] << " calls for one package";
#endif
}

// The search's threads fit within a low limit of open descriptors: a run
// under it on a home of many directories finds what it finds without one.
TEST_F(OpsSearch, StatusUnderALowDescriptorLimitSearchesAHomeOfManyDirectories) {
  pkg("a", onThisOs("~"));
  file("a", "f", "x");
  for (int i = 0; i < 3000; ++i)
    makeDirs(home + "/d/" + std::to_string(i % 30) + "/" + std::to_string(i));
  link("d/7/2977/stale", "{R}/a/files/gone");
  ScopedDescriptorLimit limit(16);
  EXPECT_TRUE(ran(run({"status"}), "a: stale links (1)\n  {H}/d/7/2977/stale\n", "", 0));
}

// With the repository below the target root, the search walks the package's
// own files too: a dangling link among them is a repository file, never a
// stale link, and pruning leaves it be, and its link in the home too.
TEST_F(OpsSearch, ADanglingLinkInsideThePackageIsNoStaleLink) {
  pkg("b", "return { target = { default = '~' } }");
  makeLink(files("b") + "/gone", files("b") + "/dangling");
  EXPECT_TRUE(ran(run({"status"}), "b: ok\n", "", 0));
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "", "", 0));
  EXPECT_TRUE(isSymlink(files("b") + "/dangling"));
  EXPECT_EQ(readLink(home + "/dangling"), files("b") + "/dangling");
  EXPECT_TRUE(ran(run({"status"}), "b: ok\n", "", 0));
}

// The same with the repository reached through a link below the home
// (~/.dotfiles -> src/dots), and the package's link through that name: the
// search meets it under the real path, where it is a repository file all
// the same.
TEST_F(OpsSearch, ADanglingLinkInsideThePackageUnderAnotherPathIsNoStaleLink) {
  makeDirs(home + "/src/dots");
  makeLink("src/dots", repo);
  pkg("b", "return { target = { default = '~' } }");
  makeLink(files("b") + "/gone", files("b") + "/dangling");
  EXPECT_TRUE(ran(run({"status"}), "b: ok\n", "", 0));
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "", "", 0));
  EXPECT_EQ(readLink(home + "/src/dots/b/files/dangling"), files("b") + "/gone");
  EXPECT_TRUE(ran(run({"status"}), "b: ok\n", "", 0));
}

// A link in one package's files pointing into another is a repository file
// too: a prune must not delete it.
TEST_F(OpsSearch, ALinkInsideAnotherPackageIsNoStaleLink) {
  pkg("a", onThisOs("~/ta"));
  pkg("b", onThisOs("~"));
  makeLink("../../b/files/shared", files("a") + "/shared");
  // a's own link to that dangling entry is a's link, and stays.
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "", "", 0));
  EXPECT_EQ(readLink(home + "/ta/shared"), files("a") + "/shared");
  EXPECT_TRUE(isSymlink(files("a") + "/shared"));
  EXPECT_TRUE(ran(run({"status"}), "a: ok\nb: ok\n", "", 0));
}

// Linking a later package adds links to a walk already recorded for its
// target root. They point at entries that exist, a repository link that
// leads nowhere included: none of them is stale, and none is pruned.
TEST_F(OpsSearch, SharedWalkKeepsANewLinkToADanglingRepositoryLink) {
  repo = tmp.path() + "/repo";  // outside the walked home
  env["DRELK_REPO"] = repo;
  pkg("a", "return { target = { default = '~' } }");
  file("a", "f", "x");
  pkg("b", "return { target = { default = '~' } }");
  makeLink(files("b") + "/gone", files("b") + "/dangling");
  EXPECT_TRUE(ran(run({"apply", "--prune"}), "", "", 0));
  EXPECT_EQ(tree(home), "l dangling -> " + files("b") + "/dangling\nl f -> " + files("a") + "/f\n");
}

// The shared walk records the links of a target root once. A later
// package's script may change one of them before that package's turn: here
// it turns the link recorded as b's stale link into a link of the user's,
// dangling too. It is no longer b's, so it is neither reported nor pruned.
TEST_F(OpsSearch, ALinkRetargetedByALaterScriptIsNoStaleLinkOfItsPackage) {
  pkg("a", "return { target = { default = '~' } }");
  file("a", "f", "x");
  const std::string move = "os.rename(os.getenv('HOME') .. '/.mine', os.getenv('HOME') .. '/l')\n";
  pkg("b", move + "return { target = { default = '~' } }");
  for (const std::string& bin : {drelkBinary(), plainBinary()}) {
    SCOPED_TRACE(bin);
    link("l", "{R}/b/files/gone");
    link(".mine", "{H}/elsewhere/gone");
    EXPECT_TRUE(ran(runProgram(bin, {"status"}, env, cwd, ""), "a: ok\nb: ok\n", "", 0));
    EXPECT_EQ(readLink(home + "/l"), home + "/elsewhere/gone");

    removeAll(home + "/l");
    link("l", "{R}/b/files/gone");
    link(".mine", "{H}/elsewhere/gone");
    EXPECT_TRUE(ran(runProgram(bin, {"apply", "--prune"}, env, cwd, ""), "", "", 0));
    EXPECT_EQ(readLink(home + "/l"), home + "/elsewhere/gone");
    removeAll(home + "/l");
  }
}

}  // namespace
}  // namespace drelk::testing
