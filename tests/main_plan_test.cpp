// apply --backup and the dry runs of apply against their real runs, on
// random homes: every place of every package holds one of the states a
// place can be in.
#include <sys/stat.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace drelk::testing {
namespace {

// Builds packages p0, p1 and p2 linked into ~/t0, ~/t1 and ~/t2 from a
// seed, and something at each of their places.
class RandomPlaces {
 public:
  RandomPlaces(unsigned seed, World& w) : rng_(seed), w_(w) {}

  void build() {
    for (int p = 0; p < 3; ++p) {
      const std::string name = "p" + std::to_string(p);
      const std::string root = "t" + std::to_string(p);
      w_.pkg(name, onThisOs("~/" + root));
      // Directories d and g, the others files; no name is both.
      for (const char* rel : {"a", "b", "c.d", "d/e", "d/f", "g/h/i"}) {
        if (pick(4) == 0) continue;
        w_.file(name, rel, name + " " + rel, pick(3) == 0 ? 0755 : 0644);
        placeFile(name, root, rel);
      }
      for (const char* dir : {"d", "g", "g/h"}) placeDirectory(root, dir);
      if (pick(2) == 0) makeLink(w_.files(name) + "/gone", w_.home + "/" + root + "/stale");
    }
    writeFile(w_.home + "/elsewhere/notes", "my notes");
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  bool free(const std::string& at) {
    for (std::string dir = at.substr(0, at.rfind('/')); dir.size() > w_.home.size();
         dir = dir.substr(0, dir.rfind('/'))) {
      struct stat st;
      if (lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return false;
    }
    return !exists(at);
  }

  // What stands at the place of a file of pkg.
  void placeFile(const std::string& pkg, const std::string& root, const std::string& rel) {
    const std::string at = w_.home + "/" + root + "/" + rel;
    const std::string source = w_.files(pkg) + "/" + rel;
    if (!free(at)) return;
    switch (pick(9)) {
      case 0: break;  // missing
      case 1: makeLink(source, at); break;
      case 2: {  // a copy
        writeFile(at, readFile(source), modeOf(source));
        break;
      }
      case 3: writeFile(at, "edited " + rel, 0644); break;
      case 4: writeFile(at + "/inside", "a directory in the way"); break;
      case 5: makeLink("/elsewhere/" + rel, at); break;
      case 6: makeLink("/old/dots/" + pkg + "/files/" + rel, at); break;  // a moved repository
      case 7: makeLink(w_.repo + "/p9/files/gone", at); break;          // another package's stale link
      default: writeFile(at, readFile(source), 0600); break;            // other bits
    }
  }

  // What stands at the place of a directory, unless a file made it already.
  void placeDirectory(const std::string& root, const std::string& rel) {
    const std::string at = w_.home + "/" + root + "/" + rel;
    if (!free(at)) return;
    switch (pick(4)) {
      case 0: writeFile(at, "a file in the way of a directory"); break;
      case 1: {  // a link to a directory elsewhere
        makeDirs(w_.home + "/elsewhere/" + rel);
        makeLink(w_.home + "/elsewhere/" + rel, at);
        break;
      }
      default: break;
    }
  }

  std::mt19937 rng_;
  World& w_;
};

// The regular files below root, outside the repository: path and bytes.
std::map<std::string, std::string> userFiles(const World& w) {
  std::map<std::string, std::string> files;
  std::istringstream lines(tree(w.home));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("f ", 0) != 0) continue;
    const std::string rel = line.substr(2, line.find(' ', 2) - 2);
    if (rel.rfind(".dotfiles/", 0) == 0) continue;
    files[w.home + "/" + rel] = readFile(w.home + "/" + rel);
  }
  return files;
}

// Whether the bytes that were at path are there still, in a backup of it or
// of a directory above it, or in the repository file its place now links.
bool kept(const std::string& path, const std::string& bytes, const std::string& home) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && readFile(path) == bytes) return true;
  if (isSymlink(path)) {
    const std::string target = readLink(path);
    if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && readFile(target) == bytes) return true;
  }
  for (std::string above = path; above.size() > home.size(); above = above.substr(0, above.rfind('/'))) {
    const std::string rest = path.substr(above.size());
    for (int n = 0; n < 4; ++n) {
      const std::string backup = above + ".drelk-backup" + (n == 0 ? "" : "." + std::to_string(n)) + rest;
      if (lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode) && readFile(backup) == bytes) return true;
    }
  }
  return false;
}

// What the real run prints for the lines of its dry run: a line of its own
// for a backup, a relink and a prune; a directory or link made is silent.
std::string realLines(const std::string& dryRun) {
  std::istringstream in(dryRun);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const std::string said = line.substr(std::string("dry-run: ").size());
    if (said.rfind("backed up ", 0) == 0 || said.rfind("relinked ", 0) == 0) out += said + "\n";
    if (said.rfind("prune ", 0) == 0) out += "removed " + said.substr(6) + "\n";
  }
  return out;
}

// What the dry run says it makes stands there after the real run.
void expectMade(const std::string& dryRun) {
  std::istringstream in(dryRun);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("dry-run: mkdir ", 0) == 0) {
      const std::string dir = line.substr(15);
      struct stat st;
      EXPECT_TRUE(lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << dir;
    } else if (line.rfind("dry-run: link ", 0) == 0) {
      EXPECT_TRUE(isSymlink(line.substr(14))) << line;
    }
  }
}

// A report of check without its note lines.
std::string withoutNotes(const std::string& report) {
  std::string out;
  for (size_t at = 0, end; at < report.size(); at = end + 1) {
    end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    if (report.compare(at, 8, "  note: ") != 0) out += report.substr(at, end - at) + "\n";
  }
  return out;
}

TEST(MainPlan, EveryByteStaysAndTheHomeIsThenInOrder) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    World w;
    RandomPlaces(seed, w).build();
    const std::map<std::string, std::string> before = userFiles(w);
    const std::string home = tree(w.root());
    const RunResult dry = w.run({"apply", "--dry-run", "--backup", "--prune"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(tree(w.root()), home);
    const RunResult real = w.run({"apply", "--backup", "--prune"});
    ASSERT_TRUE(w.ran(real, realLines(dry.out), "", 0)) << "dry run:\n" << dry.out;
    expectMade(dry.out);
    for (const auto& [path, bytes] : before) EXPECT_TRUE(kept(path, bytes, w.home)) << path;
    // A link to a directory elsewhere at a directory's place is a way,
    // which check notes.
    const RunResult checked = w.run({"check"});
    EXPECT_EQ(withoutNotes(checked.out), "p0: ok\np1: ok\np2: ok\n") << checked.out;
    EXPECT_TRUE(w.ran(checked, checked.out, "", 0));
    EXPECT_TRUE(w.ran(w.run({"apply", "--backup", "--dry-run"}), "", "", 0));
  }
}

// A directory in the way is moved aside, and the one made in its place has
// the bits of its directory in files/, as every directory apply makes.
TEST(MainPlan, ADirectoryMadeAnewTakesTheBitsOfItsDirectoryInFiles) {
  World w;
  w.pkg("p", onThisOs("~/t"));
  w.file("p", "private/key", "K", 0600);
  chmod((w.files("p") + "/private").c_str(), 0700);
  writeFile(w.home + "/t/private", "a file in the way");
  EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}),
                    "backed up {H}/t/private to {H}/t/private.drelk-backup\n", "", 0));
  EXPECT_EQ(modeOf(w.home + "/t/private"), 0700u);
  EXPECT_EQ(readLink(w.home + "/t/private/key"), w.files("p") + "/private/key");
}

// Without --backup the dry run tells every conflict and the real run fails
// at the first of them, with the same message.
TEST(MainPlan, TellsTheConflictTheRealRunStopsAt) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    World w;
    RandomPlaces(seed, w).build();
    const std::string home = tree(w.root());
    const RunResult dry = w.run({"apply", "--dry-run", "--prune"});
    EXPECT_EQ(tree(w.root()), home);
    const RunResult real = w.run({"apply", "--prune"});
    const size_t conflict = dry.out.find("dry-run: p");
    if (conflict == std::string::npos) {
      EXPECT_EQ(dry.status, 0);
      EXPECT_TRUE(w.ran(real, realLines(dry.out), "", 0));
      expectMade(dry.out);
      continue;
    }
    EXPECT_EQ(dry.status, 1);
    const size_t end = dry.out.find('\n', conflict);
    const std::string first = dry.out.substr(conflict + 9, end - conflict - 9);
    EXPECT_TRUE(w.ran(real, "", "drelk: " + first + "\n", 1));
    // What the dry run says comes before that conflict is what the real run made.
    expectMade(dry.out.substr(0, conflict));
  }
}

// A mount point at a file's place cannot be moved aside or replaced (the
// system refuses with "device or resource busy"): it is blocked, a conflict
// for apply, its dry runs and check alike, and --backup leaves it, whether
// it is a directory on another file system or a file bound over a copy on
// this one.
TEST(MainPlan, BackupNeverMovesAMountPoint) {
  // A bind mount within one file system is told by Linux's statx alone.
#if defined(__linux__) && !defined(DRELK_PORTABLE)
  const std::vector<bool> bound{false, true};
#else
  const std::vector<bool> bound{false};
#endif
  for (const bool file : bound) {
    SCOPED_TRACE(file ? "a file bound over a copy" : "a tmpfs");
    World w;
    w.pkg("p", onThisOs("~/t"));
    w.file("p", "m", "M");
    const std::string place = w.home + "/t/m";
    if (file) {
      writeFile(place, "M");
      writeFile(w.root() + "/bound", "M");
    } else {
      makeDirs(place);
    }
    ScopedMount mounted(place, file ? w.root() + "/bound" : "");
    if (!mounted.error().empty()) GTEST_SKIP() << "no mount here: " << mounted.error();
    const std::string conflict = "p: conflict at {H}/t/m (exists and is not a symlink)\n";
    EXPECT_TRUE(w.ran(w.run({"check"}),
                      "p: 1 blocked\n  blocked {H}/t/m\n"
                      "summary: 1 blocked: look at each, or drelk apply --backup\n",
                      "", 1));
    for (const char* backup : {"--dry-run", "--backup"}) {
      EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run", backup}), "dry-run: " + conflict, "", 1));
    }
    EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}), "", "drelk: " + conflict, 1));
    EXPECT_FALSE(exists(place + ".drelk-backup"));
    EXPECT_FALSE(isSymlink(place));
  }
}

// A link to a directory at a directory's place can be the way to the
// repository: moved aside, it takes the repository away from its path, and
// every link made after it dangles.
TEST(MainPlan, NeverMovesAsideTheWayToTheRepository) {
  World w;
  makeDirs(w.root() + "/real");
  makeLink(w.root() + "/real", w.home + "/cfg");
  w.repo = w.home + "/cfg/dots";
  w.env["DRELK_REPO"] = w.repo;
  w.pkg("p", onThisOs("~"));
  w.file("p", "cfg/app", "A");
  (void)w.run({"apply", "--backup"});
  ASSERT_TRUE(isSymlink(w.home + "/cfg")) << "moved aside:\n" << tree(w.home);
  EXPECT_EQ(readLink(w.home + "/cfg"), w.root() + "/real");
}

// Two packages that link the same place: the link the run made for the
// package before is no conflict to move aside, for that package would only
// take it back on the next run. apply --backup stops there, and the next
// run finds what the first left.
TEST(MainPlan, TwoPackagesWithOnePlaceSettleAfterOneRun) {
  World w;
  w.pkg("a", onThisOs("~/t"));
  w.file("a", "x", "A");
  w.pkg("b", onThisOs("~/t"));
  w.file("b", "x", "B");
  const char* conflict = "drelk: b: conflict at {H}/t/x (points to {R}/a/files/x)\n";
  EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}), "", conflict, 1));
  const std::string after = tree(w.home + "/t");
  EXPECT_TRUE(w.ran(w.run({"apply", "--backup", "--dry-run"}),
                    "dry-run: b: conflict at {H}/t/x (points to {R}/a/files/x)\n", "", 1));
  EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}), "", conflict, 1));
  EXPECT_EQ(tree(w.home + "/t"), after);
  EXPECT_EQ(readLink(w.home + "/t/x"), w.files("a") + "/x");
}

// The first free backup name may be the place of a later file of the same
// package: the dry run and the real run must agree on what happens there.
TEST(MainPlan, ABackupNameThatIsAPlaceOfThePackage) {
  World w;
  w.pkg("p", onThisOs("~/t"));
  w.file("p", "x", "X");
  w.file("p", "x.drelk-backup", "B");
  writeFile(w.home + "/t/x", "mine");
  const RunResult dry = w.run({"apply", "--dry-run", "--backup"});
  const RunResult real = w.run({"apply", "--backup"});
  EXPECT_TRUE(w.ran(real, realLines(dry.out), "", dry.status)) << "dry run:\n" << dry.out;
  expectMade(dry.out);
}

// A link that leads to the very repository file, spelled otherwise (as
// Stow writes it, relative; or through a link to the repository), loses
// nothing when replaced: it is relinked, not backed up, and the home is
// then in order.
TEST(MainPlan, ALinkToTheRepositoryFileSpelledOtherwiseIsRelinked) {
  for (const char* text : {"../.dotfiles/p/files/x", "{H}/dots/p/files/x"}) {
    SCOPED_TRACE(text);
    World w;
    w.pkg("p", onThisOs("~/t"));
    w.file("p", "x", "X");
    makeLink(w.repo, w.home + "/dots");
    makeLink(w.sub(text), w.home + "/t/x");
    EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}), "relinked {H}/t/x\n", "", 0));
    EXPECT_TRUE(w.ran(w.run({"check"}), "p: ok\n", "", 0));
  }
}

// A link to another link that leads to the repository file is the user's
// way there, not the repository file spelled otherwise: it is backed up.
TEST(MainPlan, ALinkToALinkToTheRepositoryFileIsBackedUp) {
  World w;
  w.pkg("p", onThisOs("~/t"));
  w.file("p", "x", "X");
  makeLink(w.files("p") + "/x", w.home + "/y");
  makeLink(w.home + "/y", w.home + "/t/x");
  EXPECT_TRUE(
      w.ran(w.run({"apply", "--backup"}), "backed up {H}/t/x to {H}/t/x.drelk-backup\n", "", 0));
  EXPECT_EQ(tree(w.home + "/t"), w.sub("l x -> {R}/p/files/x\nl x.drelk-backup -> {H}/y\n"));
}

// A directory's place holding a link to that very directory of files/ (as
// Stow folds a directory it alone links) loses nothing when replaced: it
// becomes a directory of links.
TEST(MainPlan, AFoldedDirectoryIsUnfolded) {
  World w;
  w.pkg("p", onThisOs("~/t"));
  w.file("p", "d/x", "X");
  makeLink("../.dotfiles/p/files/d", w.home + "/t/d");
  EXPECT_TRUE(w.ran(w.run({"apply", "--backup", "--dry-run"}),
                    "dry-run: relinked {H}/t/d\ndry-run: link {H}/t/d/x\n", "", 0));
  EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}), "relinked {H}/t/d\n", "", 0));
  EXPECT_EQ(readLink(w.home + "/t/d/x"), w.files("p") + "/d/x");
  EXPECT_TRUE(w.ran(w.run({"check"}), "p: ok\n", "", 0));
}

// A stale link inside what a backup moves aside is still below the target
// root: the dry run must say what the real run does with it.
TEST(MainPlan, StaleLinksInsideWhatIsMovedAside) {
  World w;
  w.pkg("p", onThisOs("~/t"));
  w.file("p", "x", "X");
  makeLink(w.files("p") + "/gone", w.home + "/t/x/stale");
  const std::string before = tree(w.root());
  const RunResult dry = w.run({"apply", "--dry-run", "--backup", "--prune"});
  EXPECT_EQ(tree(w.root()), before);
  EXPECT_TRUE(w.ran(w.run({"apply", "--backup", "--prune"}), realLines(dry.out), "", 0))
      << "dry run:\n"
      << dry.out;
}

// A stale link into the repository at a directory's place loses nothing
// when replaced, as it does at a file's: no backup of it is left, and the
// home is then in order.
TEST(MainPlan, AStaleLinkAtADirectorysPlaceIsReplacedWithoutABackup) {
  World w;
  w.pkg("a", onThisOs("~/t"));
  w.file("a", "other", "O");
  w.pkg("b", onThisOs("~/t"));
  w.file("b", "d/x", "X");
  makeLink(w.files("a") + "/gone", w.home + "/t/d");
  EXPECT_EQ(w.run({"apply", "--backup", "--prune"}).status, 0);
  EXPECT_FALSE(exists(w.home + "/t/d.drelk-backup"));
  EXPECT_TRUE(w.ran(w.run({"check"}), "a: ok\nb: ok\n", "", 0));
}

// A place whose name leaves no room for ".drelk-backup" within the longest
// name the system takes: every backup name fails with "file name too
// long", and apply --backup and its dry run must still end (here within
// 2 s of CPU time).
TEST(MainPlan, APlaceWithNoRoomForABackupNameEnds) {
  World w;
  const std::string name(250, 'n');
  w.pkg("p", onThisOs("~/t"));
  w.file("p", name, "X");
  writeFile(w.home + "/t/" + name, "mine");
  for (const char* flags : {"--dry-run --backup", "--backup"}) {
    SCOPED_TRACE(flags);
    const RunResult r = runProgram(
        "/bin/sh", {"-c", std::string("ulimit -t 2 && exec \"$0\" apply ") + flags, drelkBinary()},
        w.env, w.cwd, "");
    // The limit ends a run that loops with SIGXCPU or SIGKILL.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
  }
  EXPECT_NE(tree(w.home + "/t").find(" 0644 mine\n"), std::string::npos)
      << "the user's file is gone";
}

// One directory named two ways, by a relative target root or through a
// link among the parents, is one place: the dry run plans the second
// package after the first there too, and tells the conflict the real run
// stops at.
TEST(MainPlan, ADirectoryNamedTwoWaysIsOnePlace) {
  for (const char* second : {"t", "~/here/t"}) {
    SCOPED_TRACE(second);
    World w;
    makeLink(".", w.home + "/here");
    w.pkg("a", onThisOs("~/t"));
    w.file("a", "x", "A");
    w.pkg("b", onThisOs(second));
    w.file("b", "x", "B");
    const RunResult dry = w.run({"apply", "--dry-run"});
    const RunResult real = w.run({"apply"});
    ASSERT_EQ(real.status, 1) << real.err;
    const std::string conflict = real.err.substr(std::string("drelk: ").size());
    EXPECT_EQ(dry.status, 1);
    EXPECT_NE(dry.out.find("dry-run: " + conflict), std::string::npos) << "dry run:\n"
                                                                       << dry.out << "real run:\n"
                                                                       << real.err;
  }
}

// A target root below a link that leads nowhere cannot be made: the real
// run stops there before it makes anything, naming the link; its dry runs
// say so and go on, and check calls the place blocked.
TEST(MainPlan, ATargetRootBelowADanglingLinkIsAConflict) {
  World w;
  w.pkg("a", onThisOs("~/dl/x"));
  w.file("a", "f", "F");
  w.pkg("b", onThisOs("~/v"));
  w.file("b", "y", "Y");
  w.link("dl", "nowhere");
  const std::string before = tree(w.root());
  const std::string conflict = "a: conflict at {H}/dl (points to nowhere)\n";
  for (const char* backup : {"--dry-run", "--backup"}) {
    EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run", backup}),
                      "dry-run: " + conflict + "dry-run: mkdir {H}/v\ndry-run: link {H}/v/y\n", "",
                      1));
  }
  EXPECT_TRUE(w.ran(w.run({"check"}),
                    "a: 1 blocked\n  blocked {H}/dl/x/f\nb: not applied ({H}/v does not exist)\n"
                    "summary: 1 blocked: look at each, or drelk apply --backup; "
                    "1 not applied: drelk apply\n",
                    "", 1));
  EXPECT_EQ(tree(w.root()), before);
  EXPECT_TRUE(w.ran(w.run({"apply"}), "", "drelk: " + conflict, 1));
  EXPECT_EQ(tree(w.root()), before);
}

// An empty target root names no directory: the real run stops at it
// before it makes anything, and its dry run says so and goes on.
TEST(MainPlan, AnEmptyTargetRootIsAConflict) {
  World w;
  w.pkg("e", onThisOs(""));
  w.file("e", "f", "E");
  w.pkg("z", onThisOs("~/z"));
  w.file("z", "g", "G");
  const std::string before = tree(w.root());
  const std::string conflict = "e: mkdir : no such file or directory\n";
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run"}),
                    "dry-run: " + conflict + "dry-run: mkdir {H}/z\ndry-run: link {H}/z/g\n", "",
                    1));
  EXPECT_TRUE(w.ran(w.run({"apply"}), "", "drelk: " + conflict, 1));
  EXPECT_EQ(tree(w.root()), before);
}

// A target root written with a last "." or "/" is one directory: the dry
// run makes it once, as the real run does.
TEST(MainPlan, ARootWrittenWithALastDotIsOneDirectory) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {"{T}/new/.", "dry-run: mkdir {T}/new/.\ndry-run: link {T}/new/f\n"},
      {"{T}/new/", "dry-run: mkdir {T}/new/\ndry-run: link {T}/new/f\n"},
      {"{T}/a/new/.",
       "dry-run: mkdir {T}/a\ndry-run: mkdir {T}/a/new/.\ndry-run: link {T}/a/new/f\n"},
  };
  for (const auto& [root, lines] : cases) {
    SCOPED_TRACE(root);
    World w;
    w.pkg("p", onThisOs(root));
    w.file("p", "f", "F");
    const RunResult dry = w.run({"apply", "--dry-run"});
    EXPECT_TRUE(w.ran(dry, lines, "", 0));
    EXPECT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
    expectMade(dry.out);
  }
}

// A target root inside another package's files directory: what the
// package before makes there are files of the package after, which the
// real run then links. Its dry run plans them too, with what stands at
// their places: nothing, a file in the way, or the link itself, made
// before and leading nowhere until the first package makes its entry.
TEST(MainPlan, PlacesOfEntriesAnEarlierPackageMakesInTheFilesOfALaterOne) {
  const std::string first =
      "dry-run: mkdir {R}/b/files/sub/d\ndry-run: link {R}/b/files/sub/d/y\n"
      "dry-run: link {R}/b/files/sub/x\n";
  struct Case {
    const char* name;
    const char* planted;  // below the home
    std::string dryRun;
    std::string realErr;
  };
  const std::vector<Case> cases{
      {"nothing there", "",
       first +
           "dry-run: mkdir {H}/bt\ndry-run: mkdir {H}/bt/sub\ndry-run: mkdir {H}/bt/sub/d\n"
           "dry-run: link {H}/bt/sub/d/y\ndry-run: link {H}/bt/sub/f\ndry-run: link {H}/bt/sub/x\n",
       ""},
      {"a file in the way", "f bt/sub/x 0644 mine\n",
       first +
           "dry-run: mkdir {H}/bt/sub/d\ndry-run: link {H}/bt/sub/d/y\ndry-run: link {H}/bt/sub/f\n"
           "dry-run: b: conflict at {H}/bt/sub/x (exists and is not a symlink)\n",
       "drelk: b: conflict at {H}/bt/sub/x (exists and is not a symlink)\n"},
      {"its link, leading nowhere yet", "l bt/sub/x -> {R}/b/files/sub/x\n",
       first + "dry-run: mkdir {H}/bt/sub/d\ndry-run: link {H}/bt/sub/d/y\ndry-run: link "
               "{H}/bt/sub/f\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.pkg("a", onThisOs("{R}/b/files/sub"));
    plant(w.files("a"), "f d/y 0644 Y\nf x 0644 X\n");
    w.pkg("b", onThisOs("~/bt"));
    w.file("b", "sub/f", "F");
    plant(w.home, w.sub(c.planted));
    const std::string before = tree(w.root());
    const RunResult dry = w.run({"apply", "--dry-run", "--prune"});
    EXPECT_TRUE(w.ran(dry, c.dryRun, "", c.realErr.empty() ? 0 : 1));
    EXPECT_EQ(tree(w.root()), before);
    EXPECT_TRUE(w.ran(w.run({"apply", "--prune"}), "", c.realErr, c.realErr.empty() ? 0 : 1));
    if (c.realErr.empty()) {
      expectMade(dry.out);
      EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run", "--prune"}), "", "", 0));
    }
  }
}

// A link the run makes to an entry that a package before made in the
// files of another leads on where that entry does: at the place of a third
// package, it is the conflict of two packages at one place, for the dry run
// as for the real run; or, where the entry is a link leading nowhere, a
// link leading nowhere, replaced.
TEST(MainPlan, ALinkToAnEntryMadeInAnotherPackagesFilesLeadsOn) {
  for (const bool nowhere : {false, true}) {
    SCOPED_TRACE(nowhere ? "leading nowhere" : "leading to a file");
    World w;
    w.pkg("a", onThisOs("{R}/b/files"));
    if (nowhere) {
      makeLink("/nowhere", w.files("a") + "/x");
    } else {
      w.file("a", "x", "A");
    }
    w.pkg("b", onThisOs("~/t"));
    makeDirs(w.files("b"));
    w.pkg("c", onThisOs("~/t"));
    w.file("c", "x", "C");
    const std::string conflict = "c: conflict at {H}/t/x (points to {R}/b/files/x)\n";
    const std::string made =
        "dry-run: link {R}/b/files/x\ndry-run: mkdir {H}/t\ndry-run: link {H}/t/x\n";
    const RunResult dry = w.run({"apply", "--dry-run", "--backup"});
    if (nowhere) {
      EXPECT_TRUE(w.ran(dry, made + "dry-run: relinked {H}/t/x\n", "", 0));
      EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}), realLines(dry.out), "", 0));
    } else {
      EXPECT_TRUE(w.ran(dry, made + "dry-run: " + conflict, "", 1));
      EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}), "", "drelk: " + conflict, 1));
    }
  }
}

// A stale link whose destination a later package makes (its target root
// lies in the files of the link's package) is stale no longer when prune
// comes to it, at the end of the run: both runs say it is skipped.
TEST(MainPlan, AStaleLinkALaterPackageMendsIsSkipped) {
  World w;
  w.pkg("b", onThisOs("~/t"));
  w.file("b", "x", "X");
  w.link("t/y", "{R}/b/files/y");
  w.pkg("c", onThisOs("{R}/b/files"));
  w.file("c", "y", "Y");
  const std::string skipped = "skipped {H}/t/y: no longer a stale link\n";
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run"}),
                    "dry-run: link {H}/t/x\ndry-run: link {R}/b/files/y\ndry-run: stale {H}/t/y\n",
                    "", 0));
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run", "--prune"}),
                    "dry-run: link {H}/t/x\ndry-run: link {R}/b/files/y\ndry-run: " + skipped, "",
                    0));
  EXPECT_TRUE(w.ran(w.run({"apply", "--prune"}), skipped, "", 0));
  EXPECT_EQ(readLink(w.home + "/t/y"), w.files("b") + "/y");
}

// A stale link that a later package replaces, its target root spelled
// otherwise ("t" and "~/t"), is stale no longer: neither run prunes it.
TEST(MainPlan, AStaleLinkReplacedUnderAnotherSpellingIsNotPruned) {
  World w;
  w.pkg("b", onThisOs("t"));
  makeDirs(w.files("b"));
  w.link("t/f", "{R}/b/files/f");
  w.pkg("c", onThisOs("{H}/t"));
  w.file("c", "f", "C");
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run", "--backup", "--prune"}),
                    "dry-run: relinked {H}/t/f\n", "", 0));
  EXPECT_TRUE(w.ran(w.run({"apply", "--backup", "--prune"}), "relinked {H}/t/f\n", "", 0));
  EXPECT_EQ(readLink(w.home + "/t/f"), w.files("c") + "/f");
}

// With --backup, what the package before moves aside in the files of the
// package after is at its backup's name, a directory with what it held:
// the dry run plans it there, as the real run links it.
TEST(MainPlan, ABackupMadeInTheFilesOfALaterPackageIsWalkedAsItStands) {
  World w;
  w.pkg("a", onThisOs("{R}/b/files/sub"));
  plant(w.files("a"), "f d 0644 A\nf x 0644 X\n");
  w.pkg("b", onThisOs("~/bt"));
  plant(w.files("b"), "f sub/d/z 0644 Z\nf sub/x 0644 B\n");
  writeFile(w.home + "/bt/sub/x", "mine");
  const RunResult dry = w.run({"apply", "--dry-run", "--backup"});
  EXPECT_TRUE(w.ran(dry,
                    "dry-run: backed up {R}/b/files/sub/d to {R}/b/files/sub/d.drelk-backup\n"
                    "dry-run: link {R}/b/files/sub/d\n"
                    "dry-run: backed up {R}/b/files/sub/x to {R}/b/files/sub/x.drelk-backup\n"
                    "dry-run: link {R}/b/files/sub/x\n"
                    "dry-run: link {H}/bt/sub/d\ndry-run: mkdir {H}/bt/sub/d.drelk-backup\n"
                    "dry-run: link {H}/bt/sub/d.drelk-backup/z\n"
                    "dry-run: backed up {H}/bt/sub/x to {H}/bt/sub/x.drelk-backup.1\n"
                    "dry-run: link {H}/bt/sub/x\ndry-run: link {H}/bt/sub/x.drelk-backup\n",
                    "", 0));
  EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}), realLines(dry.out), "", 0));
  expectMade(dry.out);
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run", "--backup"}), "", "", 0));
}

// Two packages whose target roots lie in each other's files: once the
// first has linked its file into the second's files, the second's file
// leads to the first's very file, which is no copy of it to replace (the
// link would lead to itself, and the file be lost). It stays, a conflict
// for the real run and its dry run alike.
TEST(MainPlan, AFileItsSourceLeadsBackToIsNoCopyToReplace) {
  World w;
  w.pkg("b", onThisOs("{R}/c/files"));
  w.file("b", "z", "B");
  w.pkg("c", onThisOs("{R}/b/files"));
  w.file("c", "z", "C");
  const std::string conflict = "c: conflict at {R}/b/files/z (exists and is not a symlink)\n";
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run", "--backup"}),
                    "dry-run: backed up {R}/c/files/z to {R}/c/files/z.drelk-backup\n"
                    "dry-run: link {R}/c/files/z\ndry-run: " +
                        conflict + "dry-run: link {R}/b/files/z.drelk-backup\n",
                    "", 1));
  EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}),
                    "backed up {R}/c/files/z to {R}/c/files/z.drelk-backup\n", "drelk: " + conflict,
                    1));
  EXPECT_EQ(readFile(w.files("b") + "/z"), "B");
  EXPECT_EQ(readFile(w.files("c") + "/z.drelk-backup"), "C");
}

// A link made inside another package's files directory is a file of that
// package, never stale however it dangles: neither the dry run nor the real
// run prunes it, in the run that makes it, in the next, or once its own
// repository entry is gone.
TEST(MainPlan, ALinkMadeInAnotherPackagesFilesIsNeverPruned) {
  World w;
  w.pkg("s", onThisOs("{T}/st"));
  w.file("s", "sub/f", "S");
  w.pkg("u", onThisOs("{R}/s/files/sub"));
  makeLink("/nonexistent/c", w.files("u") + "/c");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 3) removeAll(w.files("u") + "/c");
    const RunResult dry = w.run({"apply", "--dry-run", "--prune"});
    EXPECT_EQ(dry.out.find("prune"), std::string::npos) << dry.out;
    EXPECT_TRUE(w.ran(w.run({"apply", "--prune"}), realLines(dry.out), "", dry.status));
    expectMade(dry.out);
  }
  EXPECT_EQ(readLink(w.files("s") + "/sub/c"), w.files("u") + "/c");
  EXPECT_EQ(readLink(w.root() + "/st/sub/c"), w.files("s") + "/sub/c");
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run", "--prune"}), "", "", 0));
}

// Random repositories whose target roots lie in the files of other
// packages (or in the home): the dry run says what the real run does, the
// line of each backup, relink and prune, or the conflict it stops at; and
// no repository file's bytes are lost.
TEST(MainPlan, RootsInOtherPackagesFilesDryRunAsTheRealRun) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](unsigned n) { return rng() % n; };
    World w;
    const std::vector<std::string> names{"a", "b", "c"};
    std::vector<std::string> bytes;  // of every file planted in a files tree
    for (const std::string& name : names) {
      for (const char* rel : {"x", "y", "d/z", "d/w"}) {
        if (pick(2) == 0) continue;
        w.file(name, rel, name + rel);
        bytes.push_back(name + rel);
      }
      if (pick(4) == 0) makeLink("x", w.files(name) + "/l");
      makeDirs(w.files(name));
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& other = names[(i + 1 + pick(2)) % names.size()];
      const char* roots[] = {"~/t", "~/u", "{R}/OTHER/files", "{R}/OTHER/files/d"};
      w.pkg(names[i], onThisOs(replaceAll(roots[pick(4)], "OTHER", other)));
    }
    if (pick(2) == 0) writeFile(w.home + "/t/x", "mine");
    const std::vector<std::string> flags = pick(2) == 0
                                               ? std::vector<std::string>{"--prune"}
                                               : std::vector<std::string>{"--backup", "--prune"};
    std::vector<std::string> dryArgs{"apply", "--dry-run"};
    dryArgs.insert(dryArgs.end(), flags.begin(), flags.end());
    std::vector<std::string> realArgs{"apply"};
    realArgs.insert(realArgs.end(), flags.begin(), flags.end());
    const std::string before = tree(w.root());
    const RunResult dry = w.run(dryArgs);
    EXPECT_EQ(tree(w.root()), before);
    const RunResult real = w.run(realArgs);
    if (dry.status == 0) {
      EXPECT_TRUE(w.ran(real, realLines(dry.out), "", 0)) << "dry run:\n" << dry.out;
      expectMade(dry.out);
    } else {
      std::string first;
      std::istringstream in(dry.out);
      for (std::string line; std::getline(in, line) && first.empty();) {
        for (const std::string& name : names) {
          if (line.rfind("dry-run: " + name + ": ", 0) == 0) first = line.substr(9);
        }
      }
      EXPECT_EQ(real.status, 1) << "dry run:\n" << dry.out;
      EXPECT_EQ(real.err, "drelk: " + first + "\n") << "dry run:\n" << dry.out;
    }
    const std::string after = tree(w.root());
    for (const std::string& b : bytes)
      EXPECT_NE(after.find(" " + b + "\n"), std::string::npos) << b;
  }
}

}  // namespace
}  // namespace drelk::testing
