// The record of work under way: the codec, where the notes live and for how
// long, and which notes a run takes for those of killed runs.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "ops_note.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::OpsTest;
using namespace std::string_literals;

NotedEntry entry(const std::string& path, std::uint32_t type) {
  NotedEntry e;
  e.path = path;
  e.dev = 64769;
  e.ino = 1234567890123ULL;
  e.type = type;
  e.size = S_ISREG(type) ? 42 : 0;
  e.mtimeSec = -3;  // a file from before 1970 keeps its time
  e.mtimeNsec = 999999999;
  return e;
}

SwapNote swapNote() {
  SwapNote s;
  s.repo = "/r";
  s.targetRoot = "/h";
  s.place = entry("/h/a b", S_IFLNK);
  s.placeText = "/r/p/files/a b";
  s.tmp = "/h/.drelk-1-0";
  s.source = "/r/p/files/a b";
  s.made = entry("/h/.drelk-1-0", S_IFREG);
  s.filled = true;
  s.thenUnlink = true;
  s.sourceRead = entry("/r/p/files/a b", S_IFREG);
  return s;
}

bool operator==(const NotedEntry& a, const NotedEntry& b) {
  return a.path == b.path && a.dev == b.dev && a.ino == b.ino && a.type == b.type &&
         a.size == b.size && a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec;
}

// Every kind comes back as it was written, each field in place.
TEST(OpsNoteCodec, EachKindComesBackWhole) {
  const SwapNote s = swapNote();
  const std::string text = encodeNote("id:m", s);
  std::optional<DecodedNote> back = decodeNote(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->machine, "id:m");
  const SwapNote& t = std::get<SwapNote>(back->body);
  EXPECT_EQ(t.repo, s.repo);
  EXPECT_EQ(t.targetRoot, s.targetRoot);
  EXPECT_TRUE(t.place == s.place);
  EXPECT_EQ(t.placeText, s.placeText);
  EXPECT_EQ(t.tmp, s.tmp);
  EXPECT_EQ(t.source, s.source);
  EXPECT_EQ(t.linkText, "");
  ASSERT_TRUE(t.made && t.sourceRead);
  EXPECT_TRUE(*t.made == *s.made);
  EXPECT_TRUE(*t.sourceRead == *s.sourceRead);
  EXPECT_TRUE(t.filled && t.thenUnlink);
  EXPECT_EQ(t.keptAt, "");  // left out, as in a note of an earlier version
  SwapNote relink = swapNote();
  relink.keptAt = "/h/a b.drelk-backup";
  back = decodeNote(encodeNote("id:m", relink));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<SwapNote>(back->body).keptAt, relink.keptAt);
  relink.keptAt = "a b.drelk-backup";
  EXPECT_FALSE(decodeNote(encodeNote("id:m", relink))) << "a relative backup name";

  const DeletionNote d{"/r", entry("/r/.drelk-1-0.gone", S_IFDIR)};
  back = decodeNote(encodeNote("id:m", d));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::get<DeletionNote>(back->body).aside == d.aside);

  const AddNote a{"/r", "/h/tool", "tool", "/h/tool", true, false, "/r/.drelk-1-0.new"};
  back = decodeNote(encodeNote("id:m", a));
  ASSERT_TRUE(back);
  const AddNote& b = std::get<AddNote>(back->body);
  EXPECT_EQ(b.path, a.path);
  EXPECT_EQ(b.package, a.package);
  EXPECT_EQ(b.targetRoot, a.targetRoot);
  EXPECT_TRUE(b.isDir);
  EXPECT_FALSE(b.newPackage);
  EXPECT_EQ(b.staging, a.staging);

  const AdoptNote o{"/r",
                    {{"/h/a", "/r/p/files/a", "/h/a.drelk-backup", "1:2:3.4", "1:5:6.7",
                      "/h/a.drelk-backup.new", "/r/p/files/a.new"},
                     {"/h/b", "/r/p/files/b", "", "1:8:9.0", "1:10:11.12", "", ""}}};
  back = decodeNote(encodeNote("id:m", o));
  ASSERT_TRUE(back);
  const std::vector<AdoptWork>& places = std::get<AdoptNote>(back->body).places;
  ASSERT_EQ(places.size(), o.places.size());
  for (size_t i = 0; i < places.size(); ++i) {
    const AdoptWork &was = o.places[i], &is = places[i];
    EXPECT_EQ(
        std::tie(is.place, is.repoFile, is.backup, is.placeId, is.repoId, is.backupTmp, is.repoTmp),
        std::tie(was.place, was.repoFile, was.backup, was.placeId, was.repoId, was.backupTmp,
                 was.repoTmp));
  }
}

// An adopt's places are each whole: the paths absolute and
// clean, the backup and the copies' names all given or (for a copy) none.
TEST(OpsNoteCodec, AnAdoptNoteNamesWholePlacesOnly) {
  const AdoptWork good{"/h/a",    "/r/p/files/a",          "/h/a.drelk-backup", "1:2:3.4",
                       "1:5:6.7", "/h/a.drelk-backup.new", "/r/p/files/a.new"};
  const auto with = [&](const std::function<void(AdoptWork&)>& change) {
    AdoptWork w = good;
    change(w);
    return AdoptNote{"/r", {good, w}};
  };
  const struct {
    const char* what;
    AdoptNote note;
  } strange[] = {
      {"no place", AdoptNote{"/r", {}}},
      {"a relative place", with([](AdoptWork& w) { w.place = "h/a"; })},
      {"a repository file not clean", with([](AdoptWork& w) { w.repoFile = "/r/p/../../etc/x"; })},
      {"a backup without the copies' names", with([](AdoptWork& w) { w.repoTmp = ""; })},
      {"a relative backup", with([](AdoptWork& w) { w.backup = "a.drelk-backup"; })},
      {"no identity", with([](AdoptWork& w) { w.repoId = ""; })},
  };
  for (const auto& c : strange) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decodeNote(encodeNote("id:m", c.note)));
  }
  EXPECT_TRUE(decodeNote(encodeNote("id:m", AdoptNote{"/r", {good, good}})));
}

ImportNote importNote() {
  ImportNote n;
  n.repo = "/r";
  n.package.name = "vim";
  n.package.source = "/s/vim";
  n.package.dir = "/r/vim";
  n.package.staging = "/r/vim/.drelk-import";
  n.package.script = "x";
  n.package.renames = {{"/r/vim/files/dot-vimrc", "/r/vim/files/.vimrc"}};
  n.package.stowLinks = {{"/h/.vimrc", "../s/vim/dot-vimrc", "../r/vim/files/.vimrc"}};
  return n;
}

// An import's note reads back whole, from the text imports have always
// written, and only where its plan is whole: a list cut short or run on,
// a count beyond it, a path relative or a link without its text is none.
TEST(OpsNoteCodec, AnImportNoteReadsItsPlanWholeOnly) {
  const std::string list =
      "6:import3:vim6:/s/vim6:/r/vim20:/r/vim/.drelk-import1:x1:1"
      "22:/r/vim/files/dot-vimrc19:/r/vim/files/.vimrc1:01:1"
      "9:/h/.vimrc18:../s/vim/dot-vimrc21:../r/vim/files/.vimrc";
  const auto noteWith = [](const std::string& plan) {
    return "drelk note 2\n2:id:m\0"s + "1:4\0"s + "3:/r\0"s + "20:" + plan + "\0"s + "end\0"s;
  };
  const std::string written = noteWith(list);
  EXPECT_EQ(encodeNote("id:m", importNote()), written);
  std::optional<DecodedNote> back = decodeNote(written);
  ASSERT_TRUE(back);
  const ImportNote& i = std::get<ImportNote>(back->body);
  const ImportWork& was = importNote().package;
  EXPECT_EQ(i.repo, "/r");
  EXPECT_EQ(std::tie(i.package.name, i.package.source, i.package.dir, i.package.staging,
                     i.package.script),
            std::tie(was.name, was.source, was.dir, was.staging, was.script));
  ASSERT_EQ(i.package.renames.size(), 1u);
  EXPECT_EQ(i.package.renames[0].from, was.renames[0].from);
  EXPECT_EQ(i.package.renames[0].to, was.renames[0].to);
  EXPECT_TRUE(i.package.links.empty());
  ASSERT_EQ(i.package.stowLinks.size(), 1u);
  EXPECT_EQ(std::tie(i.package.stowLinks[0].path, i.package.stowLinks[0].oldText,
                     i.package.stowLinks[0].newText),
            std::tie(was.stowLinks[0].path, was.stowLinks[0].oldText, was.stowLinks[0].newText));

  const auto replaced = [&](const std::string& what, const std::string& with) {
    std::string plan = list;
    const size_t at = plan.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return noteWith(plan.replace(at, what.size(), with));
  };
  const struct {
    const char* what;
    std::string text;
  } strange[] = {
      {"another tag", replaced("6:import", "6:export")},
      {"a name with a slash", replaced("3:vim6", "3:v/m6")},
      {"a relative source", replaced("6:/s/vim", "6:s/vim/")},
      {"a rename's path not clean", replaced("19:/r/vim/files/.vimrc", "19:/r/vim/files/../..")},
      {"a count beyond the list", replaced("1:01:1", "1:01:2")},
      {"a count not a number", replaced("1:01:1", "1:01:x")},
      {"a link without its text", replaced("18:../s/vim/dot-vimrc", "0:")},
      {"a list cut short", noteWith(list.substr(0, list.rfind("21:")))},
      {"a list run on", noteWith(list + "1:x")},
  };
  for (const auto& c : strange) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decodeNote(c.text));
  }
}

// The last whole amendment holds; a note cut short anywhere, or with a
// field that no run of drelk's writes, is none.
TEST(OpsNoteCodec, OnlyAWholeNoteOfDrelksIsOne) {
  SwapNote first = swapNote();
  first.made.reset();
  first.filled = false;
  const std::string written = encodeNote("id:m", first);
  const std::string amendment = encodeNote("id:m", swapNote()).substr(13);  // without the header
  const std::string amended = written + amendment;
  std::optional<DecodedNote> back = decodeNote(amended);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::get<SwapNote>(back->body).made);
  for (size_t cut = amended.size() - 1; cut > written.size(); --cut) {
    back = decodeNote(amended.substr(0, cut));
    ASSERT_TRUE(back) << cut;
    EXPECT_FALSE(std::get<SwapNote>(back->body).made) << cut;
  }
  for (size_t cut = 0; cut < written.size(); ++cut) {
    EXPECT_FALSE(decodeNote(written.substr(0, cut))) << cut;
  }

  const auto withField = [&](std::string from, const std::string& field, const std::string& to) {
    const size_t at = from.find(field);
    EXPECT_NE(at, std::string::npos) << field;
    return from.replace(at, field.size(), to);
  };
  const struct {
    const char* what;
    std::string text;
  } strange[] = {
      {"an earlier version's", "drelk note 1\nunlink\0/h/a\0/r/p/files/a\0/r/p/files/a\0end\n"s},
      {"a relative path", withField(written, "7:/h/.drelk-1-0", "7:.drelk-1-0")},
      {"a path not clean", withField(written, "7:/h/.drelk-1-0", "7:/h/../etc/x")},
      {"a field twice",
       withField(written, "7:/h/.drelk-1-0", "7:/h/x" + std::string(1, '\0') + "7:/h/y")},
      {"a field missing", withField(written, std::string("7:/h/.drelk-1-0") + '\0', "")},
      {"an unknown kind", withField(written, std::string("1:1") + '\0', std::string("1:9") + '\0')},
      {"an identity not a number", withField(written, "5:64769 ", "5:6x769 ")},
      {"a flag neither 0 nor 1", withField(written, "11:0", "11:2")},
      {"a malformed amendment", written + withField(amendment, "7:/h/.drelk-1-0", "7:x")},
  };
  for (const auto& c : strange) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decodeNote(c.text));
  }
}

class OpsNote : public OpsTest {
 protected:
  // Writes a note as a run does and ends the way a kill ends it.
  static void leaveNote(const NoteBody& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(Note::write(body).ok() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

// The state directory, and the directories above it that drelk made, is
// there while a note is, private to the user; a directory drelk found
// there stays.
TEST_F(OpsNote, TheStateDirectoryLastsAsLongAsItsNotes) {
  for (const bool above : {false, true}) {
    SCOPED_TRACE(above ? "made above" : "found above");
    tu::removeAll(tmp / "state");
    if (!above) tu::makeDirs(tmp / "state");
    const tu::ScopedEnv state("XDG_STATE_HOME", tmp / "state/deeper");
    const std::string dir = tmp / "state/deeper/drelk";
    {
      Result<Note> note =
          Note::write(DeletionNote{repo, entry(repo + "/.drelk-1-0.gone", S_IFDIR)});
      ASSERT_OK(note);
      EXPECT_EQ(tu::modeOf(dir), 0700u);
      EXPECT_EQ(tu::modeOf(tmp / "state/deeper"), 0700u);
      auto left = notesLeft(repo);
      ASSERT_OK(left);
      EXPECT_TRUE(left->empty()) << "its run is alive";
    }
    tidyStateDirectory();
    EXPECT_FALSE(tu::exists(tmp / "state/deeper"));
    EXPECT_EQ(tu::exists(tmp / "state"), !above);
  }
}

// Tidying takes only what drelk made and nothing has entered since: a
// user's entry put meanwhile in a directory made for the state directory
// stays, with the directories holding it; a state directory that is the
// user's link stays a link.
TEST_F(OpsNote, TidyingTakesOnlyWhatDrelkMade) {
  struct Case {
    const char* name;
    const char* usersEntry;  // below tmp/state, put there while the note is
    bool isDir;
  };
  for (const Case& c : {Case{"an empty directory", "mine", true},
                        Case{"a file named as drelk's own marker", "mine/made-above", false}}) {
    SCOPED_TRACE(c.name);
    tu::removeAll(tmp / "state");
    const tu::ScopedEnv state("XDG_STATE_HOME", tmp / "state/deeper");
    {
      Result<Note> note =
          Note::write(DeletionNote{repo, entry(repo + "/.drelk-1-0.gone", S_IFDIR)});
      ASSERT_OK(note);
      const std::string mine = tmp / ("state/"s + c.usersEntry);
      if (c.isDir) tu::makeDirs(mine);
      if (!c.isDir) tu::writeFile(mine, "1\n");
    }
    tidyStateDirectory();
    EXPECT_TRUE(tu::exists(tmp / ("state/"s + c.usersEntry)));
    EXPECT_FALSE(tu::exists(tmp / "state/deeper"));
  }
  tu::removeAll(tmp / "state");
  tu::makeDirs(tmp / "real");
  tu::makeLink(tmp / "real", tmp / "state/drelk");
  const tu::ScopedEnv state("XDG_STATE_HOME", tmp / "state");
  {
    Result<Note> note = Note::write(DeletionNote{repo, entry(repo + "/.drelk-1-0.gone", S_IFDIR)});
    ASSERT_OK(note);
  }
  tidyStateDirectory();
  EXPECT_TRUE(tu::isSymlink(tmp / "state/drelk"));
  EXPECT_TRUE(tu::exists(tmp / "real"));
}

// Two runs in two repositories share the state directory with no lock of
// theirs in common. Each writes a note, drops it and tidies, over and over,
// with a directory above the state directory made for it, so that each
// tidying takes a chain away: a note written in the instant the other run
// takes the empty chain away is neither carried off with it nor fails, and
// once both are done nothing of theirs is left.
TEST_F(OpsNote, TwoRunsWritingAndTidyingAtOnceLoseNoNote) {
  tu::makeDirs(tmp / "state");
  const tu::ScopedEnv state("XDG_STATE_HOME", tmp / "state/deeper");
  const auto churn = [](const std::string& repoOf) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
      Result<Note> note =
          Note::write(DeletionNote{repoOf, entry(repoOf + "/.drelk-1-0.gone", S_IFDIR)},
                      Note::OnSignal::stays, Note::Durable::no);
      if (!note.ok()) {
        std::fprintf(stderr, "%s\n", note.error().message().c_str());
        return 1;
      }
      note = Note();
      tidyStateDirectory();
    }
    return 0;
  };
  std::vector<pid_t> runs;
  for (const std::string& r : {repo, tmp / "other-repo"}) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(churn(r));
    runs.push_back(pid);
  }
  for (const pid_t pid : runs) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a note could not be written";
  }
  EXPECT_EQ(tu::tree(tmp / "state"), "");
}

// A killed run's note is left for the next run of this machine in its
// repository; one of another machine, of another repository, or of a run
// still alive is not. One cut short goes; a stranger's file stays.
TEST_F(OpsNote, TheNotesLeftAreThoseOfKilledRunsOfThisMachineAndRepository) {
  const DeletionNote mine{repo, entry(repo + "/.drelk-1-0.gone", S_IFDIR)};
  leaveNote(mine);
  leaveNote(DeletionNote{tmp / "other-repo", entry(tmp / "other-repo/.drelk-1-0.gone", S_IFDIR)});
  tu::writeFile(stateDir + "/.drelk-9-0", encodeNote("host:another", mine));
  tu::writeFile(stateDir + "/.drelk-9-1", encodeNote(thisMachine(), mine).substr(0, 40));
  tu::writeFile(stateDir + "/.drelk-9-2", "my own notes\n");
  Result<Note> alive = Note::write(mine);
  ASSERT_OK(alive);

  auto left = notesLeft(repo);
  ASSERT_OK(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_TRUE(std::get<DeletionNote>(left->front().body).aside == mine.aside);
  EXPECT_TRUE(tu::exists(stateDir + "/.drelk-9-0"));
  EXPECT_FALSE(tu::exists(stateDir + "/.drelk-9-1"));
  EXPECT_EQ(tu::readFile(stateDir + "/.drelk-9-2"), "my own notes\n");
  EXPECT_OK(removeNote(left->front()));
  left = notesLeft(repo);
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace drelk
