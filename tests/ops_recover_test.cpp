// What the next run finishes of the work that a killed run left, and what
// it leaves alone: notes of entries that are not what they say, or not
// where a note of drelk's may act.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "ops_note.h"
#include "ops_recover.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::OpsTest;

class OpsRecover : public OpsTest {
 protected:
  const std::string source = files + "/f";
  const std::string place = home + "/f";
  const std::string tmp_ = home + "/.drelk-1-0";

  void SetUp() override {
    OpsTest::SetUp();
    tu::writeFile(source, "the whole file\n");
  }

  // Writes a note as a run does and ends the way a kill ends it: no
  // destructor runs, and the lock goes with the process.
  static void leaveNote(const NoteBody& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      Result<Note> note = Note::write(body);
      ::_exit(note.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  static NotedEntry noted(const std::string& as, const std::string& now) {
    struct stat st;
    EXPECT_EQ(::lstat(now.c_str(), &st), 0) << now;
    return NotedEntry::of(as, st);
  }

  // The note of a swap at place: the entry examined now stands at
  // examinedAt, the entry made at madeAt ("" where it was not noted yet).
  SwapNote swap(const std::string& examinedAt, const std::string& madeAt, bool filled,
                const std::string& linkText = "") const {
    SwapNote s;
    s.repo = repo;
    s.targetRoot = home;
    s.place = noted(place, examinedAt);
    if (tu::isSymlink(examinedAt)) s.placeText = tu::readLink(examinedAt);
    s.tmp = tmp_;
    s.source = source;
    s.linkText = linkText;
    if (!madeAt.empty()) s.made = noted(tmp_, madeAt);
    s.filled = filled;
    return s;
  }

  tu::RunResult finish() const {
    Result<FinishedWork> done = finishLeftWork(repo);
    tu::RunResult r;
    if (!done.ok()) {
      r.err = done.error().message();
      return r;
    }
    for (const auto& [p, f] : done->unlinked) r.out += "unlinked " + p + " " + f + "\n";
    for (const std::string& left : done->leftAlone) r.out += "left " + left + "\n";
    r.status = 0;
    return r;
  }
};

// What a kill leaves at a temporary name beside a place goes where it is
// the entry made or the one swapped out; what the user had at the place,
// caught there by the kill in the moment of a swap, goes back. The entries
// are told apart by the identities noted, never by their bytes.
TEST_F(OpsRecover, ATemporaryEntryGoesWhereItIsTheOneNoted) {
  const std::string link = "l f -> " + source;
  const std::string copy = "f f 0644 the whole file\\n";
  struct Case {
    const char* what;
    std::string before;  // the home, planted
    std::string examinedAt, madeAt;
    bool filled;
    std::string linkText;
    std::function<void()> since;  // what happened after the note
    std::string after, out;
  };
  const Case cases[] = {
      {"an empty copy, not noted yet",
       link + "\nf .drelk-1-0 0644 ",
       place,
       "",
       false,
       "",
       {},
       link + "\n",
       ""},
      {"a copy begun",
       link + "\nf .drelk-1-0 0644 the whole",
       place,
       tmp_,
       false,
       "",
       {},
       link + "\n",
       ""},
      {"a whole copy",
       link + "\nf .drelk-1-0 0644 the whole file\\n",
       place,
       tmp_,
       true,
       "",
       {},
       link + "\n",
       ""},
      {"the old link, once swapped",
       copy + "\nl .drelk-1-0 -> " + source,
       tmp_,
       place,
       true,
       "",
       {},
       copy + "\n",
       ""},
      {"the user's save, caught",
       copy + "\nf .drelk-1-0 0644 saved",
       place,
       place,
       true,
       "",
       {},
       "f f 0644 saved\n",
       ""},
      // The user edits through the link after a kill just before the swap:
      // the old copy beside it goes, and the edit stays.
      {"a whole copy, edited through the link since",
       link + "\nf .drelk-1-0 0644 the whole file\\n", place, tmp_, true, "",
       [&] { tu::writeFile(source, "edited\n"); }, link + "\n", ""},
      {"a copy written to while it stood at the place",
       link + "\nf .drelk-1-0 0644 the whole file\\n", place, tmp_, true, "",
       [&] { tu::writeFile(tmp_, "the whole file\nand more\n"); },
       "f .drelk-1-0 0644 the whole file\\nand more\\n\n" + link + "\n",
       "left " + tmp_ + ": written to while it stood at " + place + "\n"},
      {"the user's save, and another since", "f f 0644 other\nf .drelk-1-0 0644 saved", place,
       place, true, "", [&] { tu::writeFile(place, "another\n"); },
       "f .drelk-1-0 0644 saved\nf f 0644 another\\n\n",
       "left " + tmp_ + ": not the entry drelk made there\n"},
      {"a new link of apply",
       copy + "\nl .drelk-1-0 -> " + source,
       place,
       tmp_,
       true,
       source,
       {},
       copy + "\n",
       ""},
      {"the stale link it replaced",
       link + "\nl .drelk-1-0 -> stale",
       tmp_,
       place,
       true,
       source,
       {},
       link + "\n",
       ""},
      {"nothing", link, place, "", false, "", {}, link + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tu::removeAll(home);
    tu::writeFile(source, "the whole file\n");
    tu::plant(home, c.before);
    leaveNote(swap(c.examinedAt, c.madeAt, c.filled, c.linkText));
    if (c.since) c.since();
    EXPECT_TRUE(tu::Ran(finish(), c.out, "", 0));
    EXPECT_EQ(tu::tree(home), c.after);
    EXPECT_FALSE(tu::exists(tmp / "state")) << "the notes are all finished";
  }
}

// A copy giving way to its link again, its repository file written to
// while it was restored, is finished as the swap would have ended: a kill
// before the swap leaves the next run to put the link back, one after it to
// settle what came out. The copy goes where it is as it was made, and is
// kept as PLACE.drelk-backup where it was written to since.
TEST_F(OpsRecover, ALinkOverAWrittenCopyIsFinishedKeepingTheCopy) {
  const std::string link = "l f -> " + source;
  const std::string copy = "f f 0644 the whole file\\n";
  const std::string backup = place + ".drelk-backup";
  const std::string kept = "f f.drelk-backup 0644 the whole file\\nwritten\\n\n";
  const std::string linked = "left " + source + ": changed while it was restored; linked again";
  struct Case {
    const char* what;
    std::string before;  // the home, planted
    std::string examinedAt, madeAt, writeTo, keptAt;
    std::string after, out;
  };
  const Case cases[] = {
      {"before the swap, the copy as made", copy + "\nl .drelk-1-0 -> " + source, place, tmp_, "",
       backup, link + "\n", linked + "\n"},
      {"before the swap, the copy written to", copy + "\nl .drelk-1-0 -> " + source, place, tmp_,
       place, backup, link + "\n" + kept,
       linked + "; what was written to its copy is at " + backup + "\n"},
      {"after the swap, the copy as made", link + "\nf .drelk-1-0 0644 the whole file\\n", tmp_,
       place, "", backup, link + "\n", ""},
      {"after the swap, the copy written to", link + "\nf .drelk-1-0 0644 the whole file\\n", tmp_,
       place, tmp_, backup, link + "\n" + kept, ""},
      {"a backup name of another place", copy + "\nl .drelk-1-0 -> " + source, place, tmp_, place,
       home + "/g.drelk-backup",
       "l .drelk-1-0 -> " + source + "\nf f 0644 the whole file\\nwritten\\n\n",
       "left " + tmp_ + ": not a backup name of " + place + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tu::removeAll(home);
    tu::plant(home, c.before);
    SwapNote s = swap(c.examinedAt, c.madeAt, true, source);
    s.keptAt = c.keptAt;
    leaveNote(s);
    if (!c.writeTo.empty()) tu::writeFile(c.writeTo, "the whole file\nwritten\n");
    EXPECT_TRUE(tu::Ran(finish(), c.out, "", 0));
    EXPECT_EQ(tu::tree(home), c.after);
    EXPECT_EQ(tu::readFile(source), "the whole file\n");
    EXPECT_FALSE(tu::exists(tmp / "state")) << "the notes are all finished";
  }
}

// A copy that was to give way to its link, its repository file gone since
// the kill (the user finished the unlink by hand): the copy is all that is
// left of the file, and stays at its place, before the swap or after it.
TEST_F(OpsRecover, ALinkOverACopyWhoseRepositoryFileIsGoneLeavesTheCopy) {
  const std::string copy = "f f 0644 the whole file\\n\n";
  struct Case {
    const char* what;
    std::string before;  // the home, planted
    std::string examinedAt, madeAt;
  };
  const Case cases[] = {
      {"before the swap", copy + "l .drelk-1-0 -> " + source, place, tmp_},
      {"after the swap", "l f -> " + source + "\nf .drelk-1-0 0644 the whole file\\n", tmp_, place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tu::removeAll(home);
    tu::plant(home, c.before);
    SwapNote s = swap(c.examinedAt, c.madeAt, true, source);
    s.keptAt = place + ".drelk-backup";
    leaveNote(s);
    ASSERT_EQ(::unlink(source.c_str()), 0);
    EXPECT_TRUE(tu::Ran(finish(), "", "", 0));
    EXPECT_EQ(tu::tree(home), copy);
    EXPECT_FALSE(tu::exists(tmp / "state")) << "the notes are all finished";
    tu::writeFile(source, "the whole file\n");
  }
}

// What was set aside for deletion goes while the name holds what was set
// aside; anything else that has the name since stays.
TEST_F(OpsRecover, WhatWasSetAsideIsDeleted) {
  tu::writeFile(repo + "/pkg/files/a", "A");
  ASSERT_OK(deleteSetAside(repo, repo + "/pkg", [] { return Error::success(); }));
  EXPECT_FALSE(tu::exists(repo + "/pkg"));
  EXPECT_EQ(tu::tree(repo), "d other\nd other/files\n");
  tidyStateDirectory();  // as the command ends
  EXPECT_FALSE(tu::exists(tmp / "state"));

  tu::writeFile(repo + "/.drelk-9-0.gone/kept", "K");
  DeletionNote d{repo, noted(repo + "/.drelk-9-0.gone", repo + "/other")};
  leaveNote(d);
  EXPECT_TRUE(tu::Ran(
      finish(), "left " + repo + "/.drelk-9-0.gone: not what drelk set aside there\n", "", 0));
  EXPECT_EQ(tu::readFile(repo + "/.drelk-9-0.gone/kept"), "K");

  leaveNote(DeletionNote{repo, noted(repo + "/.drelk-9-0.gone", repo + "/.drelk-9-0.gone")});
  EXPECT_TRUE(tu::Ran(finish(), "", "", 0));
  EXPECT_FALSE(tu::exists(repo + "/.drelk-9-0.gone"));
}

// The dialogue's unlink is finished where the place holds the link it
// examined or the very copy it made; anything else there is the user's
// doing, and a repository file written to since the copy read it gets its
// link back.
TEST_F(OpsRecover, TheDialoguesUnlinkIsFinished) {
  const std::string copy = "f f 0644 the whole file\\n";
  struct Case {
    const char* what;
    std::string before;
    bool madeAtPlace;
    std::function<void()> since;
    std::string out, after, repoFile;  // repoFile: what is left of it, "" when gone
  };
  const Case cases[] = {
      {"not begun",
       "l f -> " + source,
       false,
       {},
       "unlinked " + place + " " + source + "\n",
       copy + "\n",
       ""},
      {"copied", copy, true, {}, "unlinked " + place + " " + source + "\n", copy + "\n", ""},
      {"the copy edited since", copy, true, [&] { tu::writeFile(place, "edited"); },
       "unlinked " + place + " " + source + "\n", "f f 0644 edited\n", ""},
      {"the copy replaced since", copy, true,
       [&] {
         tu::writeFile(place + ".new", "the whole file\n");
         ASSERT_EQ(::rename((place + ".new").c_str(), place.c_str()), 0);
       },
       "left " + place + ": changed since the unlink was asked\n", copy + "\n", "the whole file\n"},
      {"another link",
       "l f -> elsewhere",
       false,
       {},
       "left " + place + ": changed since the unlink was asked\n",
       "l f -> elsewhere\n",
       "the whole file\n"},
      {"the repository file written through the link before the swap", copy, true,
       [&] { tu::writeFile(source, "the whole file\nand a line\n"); },
       "left " + source + ": changed while it was restored; linked again\n",
       "l f -> " + source + "\n", "the whole file\nand a line\n"},
      {"the repository file written before the swap, and the copy after it", copy, true,
       [&] {
         tu::writeFile(source, "the whole file\nand a line\n");
         tu::writeFile(place, "the whole file\nand another\n");
       },
       "left " + source + ": changed while it was restored; linked again; what was written to " +
           "its copy is at " + place + ".drelk-backup\n",
       "l f -> " + source + "\nf f.drelk-backup 0644 the whole file\\nand another\\n\n",
       "the whole file\nand a line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tu::removeAll(home);
    tu::writeFile(source, "the whole file\n");
    tu::makeDirs(home);
    ASSERT_EQ(::symlink(source.c_str(), place.c_str()), 0);
    SwapNote s = swap(place, "", false);
    s.thenUnlink = true;
    tu::removeAll(home);
    tu::plant(home, c.before);
    if (c.madeAtPlace) {
      s.made = noted(tmp_, place);
      s.filled = true;
      s.sourceRead = noted(source, source);
    } else if (c.before.find(" -> " + source) != std::string::npos) {
      s.place = noted(place, place);
    }
    leaveNote(s);
    if (c.since) c.since();
    EXPECT_TRUE(tu::Ran(finish(), c.out, "", 0));
    EXPECT_EQ(tu::tree(home), c.after);
    EXPECT_EQ(tu::exists(source) ? tu::readFile(source) : "", c.repoFile);
    EXPECT_FALSE(tu::exists(tmp / "state"));
  }
}

// Notes made by hand, in the repository or in the state directory: none
// may touch anything. In the repository nothing is ever read; in the state
// directory each is checked and left, or refused by the codec.
TEST_F(OpsRecover, CraftedNotesTouchNothing) {
  const std::string outside = tmp / "outside";
  tu::plant(outside,
            "f .drelk-1-0 0644 precious\nf f 0644 mine\nd Documents\nf Documents/d 0644 D");
  tu::plant(home,
            "f .ssh/id_rsa 0600 key\nf .drelk-1-0 0644 my own\nd .drelk-1-1\nl f -> " + source);
  const auto entry = [&](const std::string& p) { return noted(p, p); };
  const auto note = [&](std::function<void(SwapNote&)> change) {
    SwapNote s = swap(place, place, true);
    change(s);
    return NoteBody(s);
  };
  struct Case {
    const char* what;
    NoteBody body;
  };
  const Case cases[] = {
      {"a temporary name outside",
       note([&](SwapNote& s) { s.tmp = outside + "/.drelk-1-0", s.made = entry(s.tmp); })},
      {"a place outside the target root", note([&](SwapNote& s) {
         s.place = entry(outside + "/f");
         s.tmp = outside + "/.drelk-1-0";
         s.made = entry(s.tmp);
       })},
      {"the key as the place of a repository file", note([&](SwapNote& s) {
         s.targetRoot = home + "/.ssh";
         s.place = entry(home + "/.ssh/id_rsa");
         s.source = files + "/id_rsa";
         s.thenUnlink = true;
         s.made = entry(home + "/.ssh/id_rsa");
         s.sourceRead = s.made;
       })},
      {"a relative path", note([&](SwapNote& s) { s.tmp = ".drelk-1-0"; })},
      {"the place its own repository file", note([&](SwapNote& s) {
         s.targetRoot = files;
         s.place = entry(source);
         s.tmp = files + "/.drelk-1-0";
         s.thenUnlink = true;
         s.made = entry(source);
         s.sourceRead = s.made;
       })},
      {"the temporary name the place", note([&](SwapNote& s) { s.tmp = place; })},
      {"a directory at the temporary name", note([&](SwapNote& s) {
         s.tmp = home + "/.drelk-1-1";
         s.made = entry(s.tmp);
       })},
      {"a directory outside set aside",
       NoteBody(DeletionNote{repo, entry(outside + "/Documents")})},
      {"a name clash", note([&](SwapNote& s) { s.made = entry(source); })},
      {"a name clash, not noted yet", note([&](SwapNote& s) { s.made.reset(); })},
  };
  const std::string world = tu::tree(tmp.path());
  for (const bool inRepo : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (inRepo ? " in the repository" : " in the state directory"));
      const std::string text = encodeNote(thisMachine(), c.body);
      const std::string at = inRepo ? repo + "/.drelk-1-0" : stateDir + "/.drelk-1-0";
      tu::writeFile(at, text);
      const std::string before = tu::tree(tmp.path());
      EXPECT_OK(finishLeftWork(repo));
      if (inRepo) {
        EXPECT_EQ(tu::tree(tmp.path()), before);
        tu::removeAll(at);
      }
      tu::removeAll(tmp / "state");
      EXPECT_EQ(tu::tree(tmp.path()), world);
    }
  }
}

}  // namespace
}  // namespace drelk
