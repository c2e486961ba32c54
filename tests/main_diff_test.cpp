// diff on a table of homes: what it prints of each kind of difference, and
// which packages it looks at.
#include <functional>
#include <string>

#include "cli_fixture.h"

namespace drelk::testing {
namespace {

// Packages p (files a and d/b) and q (file c), both linked into ~/t.
void linkedWorld(World& w) {
  // Both packages share one target root, so a path below ~/t does not by itself tell which package
  // it belongs to. The apply at the end must be silent, which makes every case start from links
  // without a conflict or a stale link.
  w.pkg("p", onThisOs("~/t"));
  w.file("p", "a", "one\ntwo\nthree\n");
  w.file("p", "d/b", "B\n");
  w.pkg("q", onThisOs("~/t"));
  w.file("q", "c", "C\n");
  ASSERT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
}

// Replaces the link at ~/t/REL by a file, as an app saving over it does.
void saveOver(World& w, const std::string& rel, const std::string& content, mode_t mode = 0644) {
  // The link has to go first: a write to its path would land in the repository file behind it, and
  // diff would have nothing to show.
  removeAll(w.home + "/t/" + rel);
  writeFile(w.home + "/t/" + rel, content, mode);
}

TEST(MainDiff, EachKindOfDifferenceAndEachScope) {
  // The status follows the outcome: 0 when nothing differs, 1 when something does, 2 when the
  // arguments cannot be served. In args stands what follows the word diff.
  const struct {
    const char* name;
    std::function<void(World&)> make;  // after linkedWorld
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {"everything linked", [](World&) {}, {}, "", "", 0},
      {"a copy differs in nothing", [](World& w) { saveOver(w, "c", "C\n"); }, {}, "", "", 0},
      {"a modified file, and one of another package",
       [](World& w) {
         // One line is changed and one added, so the hunk covers three old lines and four new
         // ones: -1,3 +1,4.
         saveOver(w, "a", "one\n2\nthree\nfour\n");
         // The old side has a single line, and a count of one is left out of the hunk header: -1
         // +1,2.
         saveOver(w, "c", "C\nD\n");
       },
       {},
       "--- {R}/p/files/a\n+++ {H}/t/a\n@@ -1,3 +1,4 @@\n one\n-two\n+2\n three\n+four\n"
       "--- {R}/q/files/c\n+++ {H}/t/c\n@@ -1 +1,2 @@\n C\n+D\n",
       "",
       1},
      {"only the packages named, by name or by a path",
       [](World& w) {
         // This file differs as well but belongs to p. The argument names a file of q, so nothing
         // about this one may appear.
         saveOver(w, "a", "one\n");
         saveOver(w, "c", "C\nD\n");
       },
       {"./t/c"},
       "--- {R}/q/files/c\n+++ {H}/t/c\n@@ -1 +1,2 @@\n C\n+D\n",
       "",
       1},
      {"the permission bits alone",
       [](World& w) { saveOver(w, "d/b", "B\n", 0755); },
       {"p"},
       "mode 644 -> 755 {H}/t/d/b\n",
       "",
       1},
      {"the bytes and the bits",
       [](World& w) { saveOver(w, "d/b", "b\n", 0600); },
       {"p"},
       "--- {R}/p/files/d/b\n+++ {H}/t/d/b\n@@ -1 +1 @@\n-B\n+b\nmode 644 -> 600 {H}/t/d/b\n",
       "",
       1},
      {"a NUL byte makes it binary",
       [](World& w) { saveOver(w, "c", std::string("C\0\n", 3)); },
       {"q"},
       "binary files {R}/q/files/c and {H}/t/c differ\n",
       "",
       1},
      {"an unknown name changes nothing and prints nothing",
       [](World& w) { saveOver(w, "c", "D\n"); },
       {"q", "nope"},
       "",
       "drelk: no package \"nope\"\n",
       2},
      {"a path that resolves to no package",
       [](World&) {},
       {"/nowhere/x"},
       "",
       "drelk: no package \"/nowhere/x\"\n",
       2},
      {"a named package switched off here",
       [](World& w) { w.pkg("o", "return { target = { {OS} = false } }"); },
       {"o"},
       "",
       "drelk: o: target disabled for this platform\n",
       2},
      {"a flag it does not know",
       [](World&) {},
       {"--porcelain"},
       "",
       "drelk: unknown flag \"--porcelain\"\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    linkedWorld(w);
    c.make(w);
    // Taken after the case has made its changes and over the whole root, so the comparison at the
    // end shows that diff altered neither the home nor the repository.
    const std::string before = tree(w.root());
    std::vector<std::string> args{"diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_TRUE(w.ran(w.run(args), c.out, c.err, c.status));
    EXPECT_EQ(tree(w.root()), before);
  }
}

TEST(MainDiff, RunsNoScriptOfAPackageNotNamed) {
  World w;
  linkedWorld(w);
  // This script raises an error as soon as it is evaluated. The empty error output below therefore
  // shows that naming q kept diff from running it; the status 1 comes from the difference in c.
  w.pkg("broken", "error('never run')");
  saveOver(w, "c", "C\nD\n");
  EXPECT_TRUE(w.ran(w.run({"diff", "q"}),
                    w.sub("--- {R}/q/files/c\n+++ {H}/t/c\n@@ -1 +1,2 @@\n C\n+D\n"), "", 1));
}

}  // namespace
}  // namespace drelk::testing
