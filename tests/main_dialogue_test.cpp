// The stale links apply found: the dialogue that asks about each, and the
// prune of apply --prune; first the handlers themselves in this process,
// then the built binary.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "config.h"
#include "main.h"
#include "ops_fixture.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

namespace tu = drelk::testing;

using MainDialogue = Cli;

// The dialogue reads the process's one reader: every case feeds exactly the
// lines its prompts consume, or ends at the end of input, so nothing is left
// buffered for the next.
class MainDialogueHandlers : public OpsTest {
 protected:
  // The dialogue helper calls Repository::find() without a path, so this variable is what points
  // it at the fixture's repository. As a member it is in place before a test body starts.
  ScopedEnv repoEnv{"DRELK_REPO", repo};

  // What one dialogue printed and the message of the error it ended with; error is "" when the
  // dialogue got through its whole list.
  struct Outcome {
    std::string out;
    std::string error;
  };
  // Runs handleStaleLinks in this process with input as its standard input. Both redirections have
  // to stand before the call, and the result of find() is dereferenced unchecked, so the fixture's
  // repository must be there.
  Outcome dialogue(const std::vector<std::string>& stales, const std::string& input) {
    tu::FeedStdin in(input);
    tu::CaptureStdout out;
    Error err = handleStaleLinks(*Repository::find(), stales);
    return {out.finish(), err.message()};
  }
};

// The path b is not created, so the list fails in its middle: a is already gone and stays gone, b
// gives the error, and c is not reached. The links point at "x", outside the repository, which
// shows that removeLinks takes its list as given and does not judge the targets.
TEST_F(MainDialogueHandlers, RemoveLinksStopsAtTheFirstFailure) {
  tu::makeLink("x", home + "/a");
  tu::makeLink("x", home + "/c");
  tu::CaptureStdout out;
  const Result<Repository> repository = Repository::find();
  // An empty list succeeds and prints nothing; the output compared below covers both calls.
  EXPECT_OK(removeLinks(*repository, {}));
  EXPECT_EQ(removeLinks(*repository, {home + "/a", home + "/b", home + "/c"}).message(),
            "remove " + home + "/b: no such file or directory");
  EXPECT_EQ(out.finish(), "removed " + home + "/a\n");
  EXPECT_EQ(tu::tree(home), "l c -> x\n");
}

TEST_F(MainDialogueHandlers, EachAnswerToTheShortPrompt) {
  // Blanks around an answer and its case do not matter, and an empty line counts as i. The short
  // prompt does not offer u, so that answer is as invalid as x. In said, L stands for the link's
  // path, which is known only at run time.
  const struct {
    const char* input;
    bool removed;
    std::string said;
  } cases[] = {
      {"p\n", true, "removed L\n"},
      {"P\n", true, "removed L\n"},
      {"  p \t\n", true, "removed L\n"},
      {"p\r\n", true, "removed L\n"},
      {"i\n", false, ""},
      {"\n", false, ""},
      {"   \n", false, ""},
      {"prune\n", false, "invalid choice; skipping\n"},
      {"ip\n", false, "invalid choice; skipping\n"},
      {"x\n", false, "invalid choice; skipping\n"},
      {"u\n", false, "invalid choice; skipping\n"},
  };
  const std::string link = home + "/l";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Half of the outcomes keep the link, so it is cleared and made anew and no case depends on
    // the one before.
    tu::removeAll(link);
    tu::makeLink(files + "/gone", link);
    Outcome got = dialogue({link}, c.input);
    std::string said = c.said;
    // Puts the path in place of the L, so "removed L" becomes "removed " and the path of l under
    // home. The message for an invalid choice has no capital L and passes unchanged.
    if (size_t at = said.find('L'); at != std::string::npos) said.replace(at, 1, link);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.out, "stale: " + link + "\n" + kShortPrompt + said);
    // The link dangles, so this check works only because exists looks at the link itself and not
    // at what it points to.
    EXPECT_EQ(tu::exists(link), !c.removed);
  }
}

// The input is empty too: had the dialogue tried to read an answer, the error would be EOF.
TEST_F(MainDialogueHandlers, EmptyListAsksNothing) {
  Outcome got = dialogue({}, "");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out, "");
}

TEST_F(MainDialogueHandlers, EndOfInputEndsTheDialogue) {
  tu::makeLink(files + "/gone", home + "/a");
  tu::makeLink(files + "/gone", home + "/b");
  // A last answer without its line feed is not used.
  Outcome got = dialogue({home + "/a", home + "/b"}, "i\np");
  // The line i answers for a. The p for b lacks its line feed and counts as the end of input, so b
  // has been prompted for but is kept.
  EXPECT_EQ(got.error, "EOF");
  EXPECT_EQ(got.out,
            "stale: " + home + "/a\n" + kShortPrompt + "stale: " + home + "/b\n" + kShortPrompt);
  EXPECT_TRUE(tu::exists(home + "/a") && tu::exists(home + "/b"));

  // Both links survived the first round, so no new setup is needed. Now a is removed before the
  // input runs out at b's prompt, and that removal stands although the dialogue ends in an error.
  got = dialogue({home + "/a", home + "/b"}, "p\n");
  EXPECT_EQ(got.error, "EOF");
  EXPECT_EQ(got.out, "stale: " + home + "/a\n" + kShortPrompt + "removed " + home + "/a\n" +
                         "stale: " + home + "/b\n" + kShortPrompt);
  EXPECT_TRUE(tu::exists(home + "/b"));
}

// With its repository file present, a link gets the long prompt, which accepts u in either case.
// The choice is made link by link: b, still dangling, gets the short prompt in the same dialogue.
TEST_F(MainDialogueHandlers, AFileBackInTheRepositoryCanBeUnlinked) {
  tu::writeFile(files + "/a", "A", 0600);
  tu::makeLink(files + "/a", home + "/a");
  tu::makeLink(files + "/gone", home + "/b");
  Outcome got = dialogue({home + "/a", home + "/b"}, "U\np\n");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out, "stale: " + home + "/a\n" + kLongPrompt + "unlinked " + home + "/a (removed " +
                         files + "/a)\n" + "stale: " + home + "/b\n" + kShortPrompt + "removed " +
                         home + "/b\n");
  // Unlinking put a plain file with the content and the mode 0600 of the repository file where the
  // link was, and b was pruned. The repository copy is gone, as the next check shows.
  EXPECT_EQ(tu::tree(home), "f a 0600 A\n");
  EXPECT_EQ(tu::tree(files), "");
}

// The link a is not created. Its stale line is printed before the lstat that fails, so the output
// ends there, without a prompt. The error is that of lstat and not EOF, so no answer was read, and
// b is not reached although it is a real stale link.
TEST_F(MainDialogueHandlers, ALinkGoneBeforeItsTurnEndsTheDialogueBeforeItsPrompt) {
  tu::makeLink(files + "/gone", home + "/b");
  Outcome got = dialogue({home + "/a", home + "/b"}, "");
  EXPECT_EQ(got.error, "lstat " + home + "/a: no such file or directory");
  EXPECT_EQ(got.out, "stale: " + home + "/a\n");
}

// Two packages, three stale links: ta/g1 and ta/s/g2 of a, tb/g3 of b.
void threeStaleLinks(const World& w) {
  w.pkg("a", onThisOs("~/ta"));
  // The files f and h are in the repository but not linked yet, so an apply has links to make as
  // well as stale ones to handle. The trees checked later show both.
  w.file("a", "f", "x");
  w.link("ta/g1", "{R}/a/files/g1");
  // This one lies a directory deeper, so finding it takes a search that descends below the target
  // root.
  w.link("ta/s/g2", "{R}/a/files/s/g2");
  w.pkg("b", onThisOs("~/tb"));
  w.file("b", "h", "x");
  w.link("tb/g3", "{R}/b/files/g3");
}

TEST_F(MainDialogue, ApplyPruneRemovesTheStaleLinksOfAllPackages) {
  // Giving --prune twice has to mean the same as giving it once.
  for (const auto& args : std::vector<std::vector<std::string>>{{"apply", "--prune"},
                                                                {"apply", "--prune", "--prune"}}) {
    World w;
    SCOPED_TRACE(std::to_string(args.size()));
    threeStaleLinks(w);
    const std::string repoTree = tree(w.repo);
    // The answer i would keep the first link if it were read. With --prune there is no prompt and
    // no count line, and g1 goes like the others.
    EXPECT_TRUE(w.ran(w.run(args, "i\n"),
                      "removed {H}/ta/g1\nremoved {H}/ta/s/g2\nremoved {H}/tb/g3\n", "", 0));
    // The directory s held nothing but the pruned link, and it stays behind empty.
    EXPECT_EQ(tree(w.home + "/ta"), w.sub("l f -> {R}/a/files/f\nd s\n"));
    EXPECT_EQ(tree(w.home + "/tb"), w.sub("l h -> {R}/b/files/h\n"));
    EXPECT_EQ(tree(w.repo), repoTree);
  }
}

TEST_F(MainDialogue, ApplyOffersEachStaleLinkInPackageOrder) {
  threeStaleLinks(*this);
  // Three answers for three links: p removes g1, i keeps s/g2 and the empty line keeps g3. Keeping
  // a link prints nothing after its prompt, and the status is still 0.
  EXPECT_TRUE(ran(run({"apply"}, "p\ni\n\n"),
                  "Stale links found: 3\n"
                  "stale: {H}/ta/g1\n" +
                      kShortPrompt +
                      "removed {H}/ta/g1\n"
                      "stale: {H}/ta/s/g2\n" +
                      kShortPrompt + "stale: {H}/tb/g3\n" + kShortPrompt,
                  "", 0));
  EXPECT_EQ(tree(home + "/ta"), sub("l f -> {R}/a/files/f\nd s\nl s/g2 -> {R}/a/files/s/g2\n"));
  EXPECT_EQ(tree(home + "/tb"), sub("l g3 -> {R}/b/files/g3\nl h -> {R}/b/files/h\n"));
}

TEST_F(MainDialogue, InputEndingMidListLeavesTheRestUntouched) {
  threeStaleLinks(*this);
  // The answers reach as far as the second link. The prompt for g3 then meets the end of input,
  // which makes the status 1, but the removal of s/g2 is not undone.
  EXPECT_TRUE(ran(run({"apply"}, "i\np\n"),
                  "Stale links found: 3\n"
                  "stale: {H}/ta/g1\n" +
                      kShortPrompt + "stale: {H}/ta/s/g2\n" + kShortPrompt +
                      "removed {H}/ta/s/g2\n"
                      "stale: {H}/tb/g3\n" +
                      kShortPrompt,
                  "drelk: EOF\n", 1));
  // The new link f is there too: apply had made its links before the dialogue broke off.
  EXPECT_EQ(tree(home + "/ta"), sub("l f -> {R}/a/files/f\nl g1 -> {R}/a/files/g1\nd s\n"));
  EXPECT_EQ(tree(home + "/tb"), sub("l g3 -> {R}/b/files/g3\nl h -> {R}/b/files/h\n"));
}

// Asked for nothing, apply keeps each stale link as the answer i would,
// with its seed line and no prompt, and reads no input; --prune still
// prunes.
TEST_F(MainDialogue, NoInputKeepsEachStaleLinkUnasked) {
  const std::string kept =
      "Stale links found: 3\nstale: {H}/ta/g1\nstale: {H}/ta/s/g2\nstale: {H}/tb/g3\n";
  const std::string keptTa =
      "l f -> {R}/a/files/f\nl g1 -> {R}/a/files/g1\nd s\nl s/g2 -> {R}/a/files/s/g2\n";
  // The switch works as a flag or through the environment, with the same result. The strings keep
  // their {H} and {R} because each case runs in a World of its own, whose directories fill them
  // in.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out, ta, tb;
  } cases[] = {
      {{"apply", "--no-input"}, {}, kept, keptTa, "l g3 -> {R}/b/files/g3\nl h -> {R}/b/files/h\n"},
      {{"apply"},
       {{"DRELK_NO_INPUT", "1"}},
       kept,
       keptTa,
       "l g3 -> {R}/b/files/g3\nl h -> {R}/b/files/h\n"},
      {{"apply", "--no-input", "--prune"},
       {},
       "removed {H}/ta/g1\nremoved {H}/ta/s/g2\nremoved {H}/tb/g3\n",
       "l f -> {R}/a/files/f\nd s\n",
       "l h -> {R}/b/files/h\n"},
  };
  for (const auto& c : cases) {
    World w;
    SCOPED_TRACE(c.args.size());
    threeStaleLinks(w);
    const std::string repoTree = tree(w.repo);
    // Answers that would prune, were they read.
    EXPECT_TRUE(w.ran(w.runWith(c.args, c.env, "p\np\np\n"), c.out, "", 0));
    // In the last case the flag --prune wins over --no-input, and g1 and s/g2 are gone without a
    // question.
    EXPECT_EQ(tree(w.home + "/ta"), w.sub(c.ta));
    EXPECT_EQ(tree(w.home + "/tb"), w.sub(c.tb));
    EXPECT_EQ(tree(w.repo), repoTree);
  }
}

// The built binary has to read answers as the handler does, and here the exit status is checked as
// well. An invalid choice keeps the link and still ends with 0; input that ends before a full
// line, be it "" or "p", gives 1.
TEST_F(MainDialogue, StaleLinkAnswers) {
  const std::string removed = "removed {H}/t/gone\n";
  const std::string invalid = "invalid choice; skipping\n";
  struct Case {
    std::string input, tail, err;
    int status;
    bool pruned;
  } cases[] = {
      {"p\n", removed, "", 0, true},       {"P\n", removed, "", 0, true},
      {" p \n", removed, "", 0, true},     {"p\r\n", removed, "", 0, true},
      {"\tP\t\r\n", removed, "", 0, true}, {"i\n", "", "", 0, false},
      {"I\n", "", "", 0, false},           {"\n", "", "", 0, false},
      {"   \n", "", "", 0, false},         {"prune\n", invalid, "", 0, false},
      {"ip\n", invalid, "", 0, false},     {"u\n", invalid, "", 0, false},
      {"x\n", invalid, "", 0, false},      {"", "", "drelk: EOF\n", 1, false},
      {"p", "", "drelk: EOF\n", 1, false},
  };
  for (const auto& c : cases) {
    World w;
    // Several inputs differ only in blanks and control characters, hence the detour through
    // visible for the trace.
    SCOPED_TRACE(visible(c.input));
    w.pkg("a", onThisOs("~/t"));
    w.link("t/gone", "{R}/a/files/gone");
    EXPECT_TRUE(w.ran(w.run({"apply"}, c.input),
                      "Stale links found: 1\nstale: {H}/t/gone\n" + kShortPrompt + c.tail, c.err,
                      c.status));
    EXPECT_EQ(tree(w.home + "/t"), c.pruned ? "" : w.sub("l gone -> {R}/a/files/gone\n"));
  }
}

TEST_F(MainDialogue, UnlinkIsOfferedWhenTheRepositoryFileIsBack) {
  pkg("a", onThisOs("~/t"));
  link("t/gone", "{R}/a/files/gone");
  // Evaluated after a was searched: the file reappears before the dialogue.
  pkg("b",
      "local f = io.open('{R}/a/files/gone', 'w') f:write('back') f:close()\n"
      "return { target = { {OS} = false } }");
  // The script of b has created the file by the time the dialogue looks, so the link found stale
  // during the search gets the long prompt. Since b has its target set to false, it adds no links
  // of its own to the output.
  EXPECT_TRUE(ran(run({"apply"}, "u\n"),
                  "Stale links found: 1\nstale: {H}/t/gone\n" + kLongPrompt +
                      "unlinked {H}/t/gone (removed {R}/a/files/gone)\n",
                  "", 0));
  EXPECT_EQ(tree(home + "/t"), "f gone 0644 back\n");
  EXPECT_EQ(tree(files("a")), "");
}

// The conflict in b ends the run before any stale link is offered or pruned, even that of a, which
// has no conflict itself. Neither the answer p nor --prune changes this.
TEST_F(MainDialogue, ConflictInTheSecondPackageOffersNoStaleLink) {
  for (const char* extra : {"", "--prune"}) {
    World w;
    SCOPED_TRACE(extra);
    w.pkg("a", onThisOs("~/ta"));
    w.file("a", "f", "x");
    w.link("ta/gone", "{R}/a/files/gone");
    w.pkg("b", onThisOs("~/tb"));
    w.file("b", "g", "x");
    writeFile(w.home + "/tb/g", "mine");
    std::vector<std::string> args{"apply"};
    // The empty string stands for a plain apply and must not be passed on as an argument.
    if (*extra) args.push_back(extra);
    EXPECT_TRUE(w.ran(w.run(args, "p\n"), "",
                      "drelk: b: conflict at {H}/tb/g (exists and is not a symlink)\n", 1));
    // The link f was made although the run failed: what a had to link was done before the conflict
    // in b stopped the rest.
    EXPECT_EQ(tree(w.home + "/ta"), w.sub("l f -> {R}/a/files/f\nl gone -> {R}/a/files/gone\n"));
    EXPECT_EQ(tree(w.home + "/tb"), "f g 0644 mine\n");
  }
}

// What stands at a stale link's place when its turn comes and is no longer a
// dangling link is the user's: here a later package's script puts a file there.
TEST_F(MainDialogue, PruneKeepsWhatNoLongerIsAStaleLink) {
  pkg("a", onThisOs("~/t"));
  link("t/gone", "{R}/a/files/gone");
  // The script writes to gone.new and renames it, because opening gone for writing would follow
  // the link into the repository. The rename replaces the link itself.
  pkg("b",
      "local f = io.open(os.getenv('HOME') .. '/t/gone.new', 'w') f:write('mine') f:close()\n"
      "os.rename(os.getenv('HOME') .. '/t/gone.new', os.getenv('HOME') .. '/t/gone')\n" +
          onThisOs("~/u"));
  // Skipping is no failure: it is reported on standard output and the status stays 0.
  EXPECT_TRUE(
      ran(run({"apply", "--prune"}), "skipped {H}/t/gone: no longer a stale link\n", "", 0));
  EXPECT_EQ(readFile(home + "/t/gone"), "mine");
}

// The same when a later package's script brings the link's repository file
// back: the link is no longer stale, and pruning it would break a link that
// works.
TEST_F(MainDialogue, PruneKeepsALinkWhoseRepositoryFileCameBack) {
  pkg("a", onThisOs("~/t"));
  link("t/gone", "{R}/a/files/gone");
  pkg("b",
      "local f = io.open('{R}/a/files/gone', 'w') f:write('back') f:close()\n"
      "return { target = { {OS} = false } }");
  EXPECT_TRUE(
      ran(run({"apply", "--prune"}), "skipped {H}/t/gone: no longer a stale link\n", "", 0));
  // The link itself is unchanged, and the read below goes through it to the file that came back.
  EXPECT_EQ(tree(home + "/t"), sub("l gone -> {R}/a/files/gone\n"));
  EXPECT_EQ(readFile(home + "/t/gone"), "back");
}

}  // namespace
}  // namespace drelk::testing
