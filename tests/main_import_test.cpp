// import-stow against GNU Stow itself: a Stow directory stowed, imported
// and applied ends with the links stow --no-folding makes.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

const char kStow[] = "/usr/bin/stow";
const char kLocalIgnore[] = "\\.DS_Store   # Finder\nnotes[0-9]+\n";

// A Stow directory at dir: an ignore list that un-ignores .gitignore and
// holds a line globs cannot say, dot- names, a relative link that climbs out
// of its package, a directory Stow folds (.config), files Stow's own list
// ignores, and a dot-directory that is no package.
void plantStowDir(const World& w, const std::string& dir) {
  plant(dir,
        "f bash/dot-bashrc 0644 export A=1\n"
        "f bash/README.md 0644 about bash\n"
        "f git/.gitconfig 0644 [core]\n"
        "f git/.gitignore 0644 *.o\n"
        "f git/.DS_Store 0644 finder\n"
        "f git/notes1 0644 mine\n"
        "f fish/.config/fish/config.fish 0644 set x\n"
        "l fish/.config/fish/conf.d/keys.fish -> ../../../../../.fzf/shell/keys.fish\n"
        "f vim/.vimrc 0644 set nu\n"
        "f vim/.vimrc~ 0644 old\n"
        "f .github/ci.yml 0644 ci\n");
  writeFile(dir + "/git/.stow-local-ignore", kLocalIgnore);
  plant(w.home, "f .fzf/shell/keys.fish 0644 bind\n");
}

RunResult stow(const World& w, const std::string& dir, const std::vector<std::string>& more) {
  std::vector<std::string> args{"-d", dir, "-t", w.home, "--dotfiles"};
  args.insert(args.end(), more.begin(), more.end());
  for (const char* pkg : {"bash", "fish", "git", "vim"}) args.push_back(pkg);
  return runProgram(kStow, args, w.env, w.home, "");
}

// What the home holds outside the repository: its files as tree() shows
// them, and each link as its place and the bytes it leads to.
std::string linkedHome(const World& w) {
  std::istringstream lines(tree(w.home));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("d ", 0) == 0 || line.find(" .dotfiles") == 1) continue;
    if (line.rfind("l ", 0) == 0) {
      const std::string rel = line.substr(2, line.find(" -> ") - 2);
      std::ifstream in(w.home + "/" + rel);
      std::stringstream bytes;
      bytes << in.rdbuf();
      line = "l " + rel + " leads to " + (in ? bytes.str() : "nothing");
    }
    out += line + "\n";
  }
  return out;
}

TEST(MainImport, StowedThenImportedAndAppliedHoldsWhatStowNoFoldingLinks) {
  ASSERT_TRUE(exists(kStow)) << "GNU Stow is a dependency of the tests (scripts/install-deps.sh)";
  World unfolded;
  plantStowDir(unfolded, unfolded.repo);
  ASSERT_TRUE(unfolded.ran(stow(unfolded, unfolded.repo, {"--no-folding"}), "", "", 0));
  const std::string want = linkedHome(unfolded);
  ASSERT_NE(want.find("l .config/fish/conf.d/keys.fish leads to bind"), std::string::npos) << want;

  World w;
  plantStowDir(w, w.repo);
  ASSERT_TRUE(w.ran(stow(w, w.repo, {}), "", "", 0));
  ASSERT_TRUE(isSymlink(w.home + "/.config"));  // folded
  const std::string stowed = tree(w.root());
  const RunResult dry = w.run({"import-stow", "--dry-run", "--dotfiles", "{R}"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(tree(w.root()), stowed);

  const RunResult real = w.run({"import-stow", "--dotfiles", "{R}"});
  ASSERT_TRUE(w.ran(real, real.out, "", 0));
  // The dry run says what the real run did, but for the first next step.
  const std::string steps = "next steps:\n";
  const size_t dryEnd = dry.out.find(steps), realEnd = real.out.find(steps);
  ASSERT_NE(realEnd, std::string::npos) << real.out;
  std::string said;
  for (size_t at = 0; at < realEnd;) {
    const size_t end = real.out.find('\n', at);
    said += "dry-run: " + real.out.substr(at, end - at + 1);
    at = end + 1;
  }
  EXPECT_EQ(dry.out.substr(0, dryEnd), said);
  EXPECT_EQ(dry.out.substr(dryEnd), w.sub(steps + "  drelk import-stow --dotfiles {R}\n"
                                                  "  drelk apply --backup --dry-run\n"
                                                  "  drelk apply --backup\n"));
  EXPECT_EQ(real.out.substr(realEnd),
            steps + "  drelk apply --backup --dry-run\n  drelk apply --backup\n");
  for (const char* line : {
           "package git: ~/.dotfiles/git/files, ignore list from .stow-local-ignore\n"
           "  ignore \\.DS_Store: .DS_Store, **/.DS_Store\n"
           "  ignore notes[0-9]+: not translated; kept as a comment in config.lua\n",
           "  link {R}/fish/files/.config/fish/conf.d/keys.fish: "
           "../../../../../.fzf/shell/keys.fish"
           " -> ../../../../../../.fzf/shell/keys.fish\n",
           "  Stow's link {H}/.config: .dotfiles/fish/.config -> .dotfiles/fish/files/.config\n",
           "  ignore ^/README.*: README*\n",
       }) {
    EXPECT_NE(real.out.find(w.sub(line)), std::string::npos) << line << "\nin:\n" << real.out;
  }
  // The packages, with the ignore lists beside files/; the rest stays.
  EXPECT_EQ(readFile(w.repo + "/git/.stow-local-ignore"), kLocalIgnore);
  removeAll(w.repo + "/git/.stow-local-ignore");
  EXPECT_EQ(tree(w.repo + "/git"),
            "f config.lua 0644 " +
                replaceAll(replaceAll(configTemplate("\"~\""),
                                      "\t\t-- \"**/.DS_Store\",\n\t\t-- "
                                      "\"**/*.tmp\",\n\t\t-- \"cache/**\",\n",
                                      "\t\t\".DS_Store\", \"**/.DS_Store\", -- from "
                                      ".stow-local-ignore: \\.DS_Store\n\t\t-- not translated, "
                                      "from .stow-local-ignore: notes[0-9]+\n"),
                           "\n", "\\n") +
                "\n"
                "d files\nf files/.DS_Store 0644 finder\nf files/.gitconfig 0644 [core]\n"
                "f files/.gitignore 0644 *.o\nf files/notes1 0644 mine\n");
  EXPECT_EQ(tree(w.repo + "/.github"), "f ci.yml 0644 ci\n");
  EXPECT_EQ(tree(w.repo + "/bash/files"),
            "f .bashrc 0644 export A=1\nf README.md 0644 about bash\n");

  EXPECT_TRUE(w.ran(w.run({"apply", "--backup"}),
                    w.sub("relinked {H}/.bashrc\nrelinked {H}/.config\n"
                          "relinked {H}/.gitconfig\n"
                          "relinked {H}/.gitignore\nrelinked {H}/.vimrc\n"),
                    "", 0));
  // git's notes1 is linked: the line that would ignore it is a comment.
  EXPECT_EQ(linkedHome(w), want + "l notes1 leads to mine\n");
  EXPECT_TRUE(w.ran(w.run({"check"}), "bash: ok\nfish: ok\ngit: ok\nvim: ok\n", "", 0));
  // Once imported, the packages are drelk's.
  EXPECT_TRUE(w.ran(w.run({"import-stow", "{R}"}),
                    "package bash: a package already, left as it is\n"
                    "package fish: a package already, left as it is\n"
                    "package git: a package already, left as it is\n"
                    "package vim: a package already, left as it is\n" +
                        steps + "  drelk apply --backup --dry-run\n  drelk apply --backup\n",
                    "", 0));
}

// A Stow directory elsewhere moves into the repository, package by package,
// with the target given; a name the repository has already is refused
// before anything moves.
TEST(MainImport, AStowDirectoryElsewhereMovesIntoTheRepository) {
  World w;
  const std::string dir = w.root() + "/stow";
  plant(dir, "f app/.apprc 0644 A\nf app/.stow-local-ignore 0644 x\nf README 0644 top\n");
  w.pkg("app", onThisOs("~"));
  const std::string before = tree(w.root());
  EXPECT_TRUE(
      w.ran(w.run({"import-stow", dir}), "", "drelk: package app already exists in {R}\n", 1));
  EXPECT_EQ(tree(w.root()), before);

  removeAll(w.repo + "/app");
  const RunResult r = w.run({"import-stow", "--target", "{H}/t", dir});
  EXPECT_TRUE(
      w.ran(r,
            w.sub("package app: ~/.dotfiles/app/files, ignore list from .stow-local-ignore\n"
                  "  ignore x: x, **/x\n"
                  "next steps:\n  drelk apply --backup --dry-run\n  drelk apply --backup\n"),
            "", 0));
  EXPECT_EQ(tree(dir), "f README 0644 top\n");
  EXPECT_EQ(tree(w.files("app")), "f .apprc 0644 A\n");
  EXPECT_TRUE(exists(w.repo + "/app/.stow-local-ignore"));
  EXPECT_TRUE(w.ran(w.run({"apply"}), "", "", 0));
  EXPECT_EQ(readLink(w.home + "/t/.apprc"), w.files("app") + "/.apprc");
}

// What would go wrong is refused before anything moves: two entries that
// --dotfiles would give one name, and a Stow package the repository lies in.
TEST(MainImport, WhatWouldGoWrongIsRefusedBeforeAnythingMoves) {
  World w;
  const std::string dir = w.root() + "/stow";
  plant(dir, "f a/x 0644 X\nf p/dot-rc 0644 1\nf p/.rc 0644 2\n");
  const std::string before = tree(w.root());
  EXPECT_TRUE(w.ran(w.run({"import-stow", "--dotfiles", dir}), "",
                    "drelk: {T}/stow/p/dot-rc would be {R}/p/files/.rc, as another entry would\n",
                    1));
  EXPECT_EQ(tree(w.root()), before);
  w.env["DRELK_REPO"] = dir + "/a/repo";
  EXPECT_TRUE(w.ran(w.run({"import-stow", dir}), "",
                    "drelk: the repository {T}/stow/a/repo lies in the Stow package a\n", 1));
  EXPECT_EQ(tree(w.root()), before);
}

// A package whose top holds "files" where it is the repository, and a Stow
// directory the target lies in (the home itself), are refused before
// anything moves.
TEST(MainImport, WhatCannotMoveWholeIsRefusedBeforeAnythingMoves) {
  World w;
  plant(w.repo, "f a/.arc 0644 A\nf q/.qrc 0644 Q\nf q/files/x 0644 X\n");
  plant(w.home, "f Documents/tax 0644 T\n");
  const std::string before = tree(w.root());
  EXPECT_TRUE(w.ran(w.run({"import-stow", "{R}"}), "", "drelk: {R}/q/files is in the way\n", 1));
  EXPECT_EQ(tree(w.root()), before);
  EXPECT_TRUE(w.ran(w.run({"import-stow", "{H}"}), "",
                    "drelk: the target {H} lies in the Stow directory {H}\n", 1));
  EXPECT_EQ(tree(w.root()), before);
}

// A link that leads to an entry that moves leads there still once it has
// moved, renamed by --dotfiles: a relative one into another package, and an
// absolute one into its own.
TEST(MainImport, ALinkToAnEntryThatMovesFollowsIt) {
  World w;
  const std::string dir = w.root() + "/stow";
  plant(dir, "f b/dot-brc 0644 B\nl a/dot-alink -> ../b/dot-brc\nf a/dot-own 0644 O\n");
  makeLink(dir + "/a/dot-own", dir + "/a/dot-abs");
  const RunResult r = w.run({"import-stow", "--dotfiles", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readLink(w.files("a") + "/.alink"), "../../b/files/.brc");
  EXPECT_EQ(readFile(w.files("a") + "/.alink"), "B");
  EXPECT_EQ(readLink(w.files("a") + "/.abs"), w.files("a") + "/.own");
  EXPECT_EQ(readFile(w.files("a") + "/.abs"), "O");
}

// A line of an ignore list is kept in config.lua as a comment, and never
// ends it early: a carriage return in it, a line break to Lua, stays text.
TEST(MainImport, AnIgnoreLineStaysACommentInTheScript) {
  World w;
  plant(w.repo, "f a/.arc 0644 A\n");
  writeFile(w.repo + "/a/.stow-local-ignore", "keep\rerror(\"ran\")\n");
  const RunResult r = w.run({"import-stow", "{R}"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(w.repo + "/a/config.lua").find('\r'), std::string::npos);
  EXPECT_TRUE(w.ran(w.run({"apply", "--dry-run"}), "dry-run: link {H}/.arc\n", "", 0));
}

TEST(MainImport, BadArgumentsAreRefused) {
  World w;
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"import-stow"}, "drelk: missing stow directory\n"},
      {{"import-stow", "a", "b"}, "drelk: too many arguments\n"},
      {{"import-stow", "--force", "a"}, "drelk: unknown flag \"--force\"\n"},
      {{"import-stow", "a", "--target"}, "drelk: --target needs a directory\n"},
      {{"import-stow", "{H}/none"}, "drelk: stat {H}/none: no such file or directory\n"},
  };
  for (const auto& c : cases) EXPECT_TRUE(w.ran(w.run(c.args), "", c.err, 1)) << c.args.back();
}

}  // namespace
}  // namespace drelk::testing
