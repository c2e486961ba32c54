// The notes of work under way, and what the next run finishes of the work
// that a killed run left.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops.h"
#include "ops_fixture.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::lines;
using tu::OpsTest;

class OpsJournal : public OpsTest {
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
  void leaveNote(const std::vector<std::string>& fields) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      Result<Note> note = Note::write(repo, fields);
      ::_exit(note.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // A line for each note in the repository.
  std::string notesInRepo() const {
    std::string notes;
    DIR* dir = ::opendir(repo.c_str());
    while (dirent* e = dir != nullptr ? ::readdir(dir) : nullptr) {
      if (std::string(e->d_name).compare(0, 7, ".drelk-") == 0) notes += "note\n";
    }
    if (dir != nullptr) ::closedir(dir);
    return notes;
  }

  std::vector<std::string> temporary(const std::string& madeText,
                                     const std::string& examined) const {
    return {"temporary", tmp_, place, source, madeText, examined};
  }

  tu::RunResult finish() const {
    Result<FinishedWork> done = finishLeftWork(repo);
    tu::RunResult r;
    if (!done.ok()) {
      r.err = done.error().message();
      return r;
    }
    for (const auto& [p, f] : done->unlinked) r.out += "unlinked " + p + " " + f + "\n";
    r.status = 0;
    return r;
  }
};

TEST_F(OpsJournal, ANoteLastsAsLongAsItsWorkAndALiveOneIsNoneLeft) {
  {
    Result<Note> note = Note::write(repo, {"delete", tmp / "x", "0:0"});
    ASSERT_OK(note);
    EXPECT_EQ(notesInRepo(), "note\n");
    auto left = notesLeft(repo);
    ASSERT_OK(left);
    EXPECT_TRUE(left->empty());
  }
  EXPECT_EQ(notesInRepo(), "");
}

TEST_F(OpsJournal, TheNoteOfAKilledRunIsLeftWithItsFields) {
  const std::vector<std::string> fields = {"unlink", "a\nb", "", "\t"};
  leaveNote(fields);
  auto left = notesLeft(repo);
  ASSERT_OK(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().fields, fields);
  EXPECT_OK(removeNote(left->front()));
  EXPECT_EQ(notesInRepo(), "");
}

// A note cut short while it was written holds nothing done; a file that is
// no note of drelk's at all stays.
TEST_F(OpsJournal, ANoteCutShortGoesAndAStrangeFileStays) {
  tu::writeFile(repo + "/.drelk-1-0", "drelk note 1\ndelete\0/x");
  tu::writeFile(repo + "/.drelk-1-1", "");
  tu::writeFile(repo + "/.drelk-1-2", "my own notes\n");
  tu::writeFile(repo + "/.drelk-1-3.gone", "");  // set aside for deletion: no note
  auto left = notesLeft(repo);
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(tu::exists(repo + "/.drelk-1-0"));
  EXPECT_FALSE(tu::exists(repo + "/.drelk-1-1"));
  EXPECT_EQ(tu::readFile(repo + "/.drelk-1-2"), "my own notes\n");
  EXPECT_TRUE(tu::exists(repo + "/.drelk-1-3.gone"));
}

// What a kill leaves at a temporary name beside a place goes where it is
// certainly redundant; what the user had at the place, caught there by the
// kill in the moment of a swap, goes back.
TEST_F(OpsJournal, ATemporaryEntryGoesWhereItIsRedundant) {
  const struct {
    const char* what;
    std::vector<std::string> fields;  // of the note
    std::string before;               // the home, planted
    std::string after;
  } cases[] = {
      {"a copy begun", temporary("", source), "l f -> " + source + "\nf .drelk-1-0 0644 the whole",
       "l f -> " + source + "\n"},
      {"a whole copy", temporary("", source),
       "l f -> " + source + "\nf .drelk-1-0 0644 the whole file\\n", "l f -> " + source + "\n"},
      {"the old link, once swapped", temporary("", source),
       "f f 0644 the whole file\\n\nl .drelk-1-0 -> " + source, "f f 0644 the whole file\\n\n"},
      {"the user's save, caught", temporary("", source),
       "f f 0644 the whole file\\n\nf .drelk-1-0 0644 saved", "f f 0644 saved\n"},
      {"the user's save, and another since", temporary("", source),
       "f f 0644 other\nf .drelk-1-0 0644 saved", "f .drelk-1-0 0644 saved\nf f 0644 other\n"},
      {"a new link of apply", temporary(source, "stale"),
       "f f 0644 the whole file\\n\nl .drelk-1-0 -> " + source, "f f 0644 the whole file\\n\n"},
      {"the stale link it replaced", temporary(source, "stale"),
       "l f -> " + source + "\nl .drelk-1-0 -> stale", "l f -> " + source + "\n"},
      {"nothing", temporary("", source), "l f -> " + source, "l f -> " + source + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tu::removeAll(home);
    tu::plant(home, c.before);
    leaveNote(c.fields);
    EXPECT_TRUE(tu::Ran(finish(), "", "", 0));
    EXPECT_EQ(tu::tree(home), c.after);
    EXPECT_EQ(notesInRepo(), "");
  }
}

// What was set aside for deletion goes while the name holds what was set
// aside; anything else that has the name since stays.
TEST_F(OpsJournal, WhatWasSetAsideIsDeleted) {
  tu::writeFile(repo + "/pkg/files/a", "A");
  ASSERT_OK(deleteSetAside(repo, repo + "/pkg", [] { return Error::success(); }));
  EXPECT_FALSE(tu::exists(repo + "/pkg"));
  EXPECT_EQ(tu::tree(repo), "d other\nd other/files\n");

  tu::writeFile(repo + "/.drelk-9-0.gone/kept", "K");
  leaveNote({"delete", repo + "/.drelk-9-0.gone", "1:2"});
  EXPECT_TRUE(tu::Ran(finish(), "", "", 0));
  EXPECT_EQ(tu::readFile(repo + "/.drelk-9-0.gone/kept"), "K");
}

// The dialogue's unlink is finished where the place holds the link it
// examined or the copy it made; anything else there is the user's doing.
TEST_F(OpsJournal, TheDialoguesUnlinkIsFinished) {
  const struct {
    const char* what;
    std::string before;
    std::string out;
    std::string after;
    bool repoFileStays;
  } cases[] = {
      {"not begun", "l f -> " + source, "unlinked " + place + " " + source + "\n",
       "f f 0644 the whole file\\n\n", false},
      {"copied", "f f 0644 the whole file\\n", "unlinked " + place + " " + source + "\n",
       "f f 0644 the whole file\\n\n", false},
      {"edited since", "f f 0644 edited", "", "f f 0644 edited\n", true},
      {"another link", "l f -> elsewhere", "", "l f -> elsewhere\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tu::removeAll(home);
    tu::writeFile(source, "the whole file\n");
    tu::plant(home, c.before);
    leaveNote({"unlink", place, source, source});
    EXPECT_TRUE(tu::Ran(finish(), c.out, "", 0));
    EXPECT_EQ(tu::tree(home), c.after);
    EXPECT_EQ(tu::exists(source), c.repoFileStays);
    EXPECT_EQ(notesInRepo(), "");
  }
}

}  // namespace
}  // namespace drelk
