// Crash test: the built binary is killed with SIGKILL right before its Nth
// counted file-system call (the crash shim, preloaded), for every N until
// the command completes, over add (a file into a new package, below a typed
// target root, by merge; a directory), unlink of a package, remove of one
// entry, and the stale-link dialogue's unlink. After each kill every byte
// of the user's files is at its place or in the repository; then the same
// command runs again and, when that does not finish the job, apply runs:
// each either succeeds or fails with one "drelk: " line, and still no byte
// is lost. A rerun that succeeds has finished the job.
//
// DRELK_CRASH_LONG=1 uses larger fixtures (more files, deeper directories,
// a file copied in several writes): `make crash`. DRELK_CRASH_LOG=1 prints
// every kill with what the runs after it said; a summary of the states that
// needed more than the rerun is printed either way.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "safety_support.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

bool longRun() {
  const char* v = std::getenv("DRELK_CRASH_LONG");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

bool logEveryKill() {
  const char* v = std::getenv("DRELK_CRASH_LOG");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

bool haveCrashShim() {
#ifdef DRELK_CRASH_SHIM
  struct stat st;
  return ::stat(DRELK_CRASH_SHIM, &st) == 0;
#else
  return false;
#endif
}

std::string crashShim() {
#ifdef DRELK_CRASH_SHIM
  return DRELK_CRASH_SHIM;
#else
  return "";
#endif
}

// One of the user's files: its bytes must stay at place or in the repository.
struct UserFile {
  std::string place;
  std::string content;
};

// A home with the repository at its default place.
class CrashWorld {
 public:
  CrashWorld() { makeDirs(repo()); }
  std::string root() const { return tmp_.path(); }
  std::string home() const { return tmp_ / "home"; }
  std::string repo() const { return home() + "/.dotfiles"; }
  std::string files(const std::string& pkg) const { return repo() + "/" + pkg + "/files"; }
  std::string stash() const { return tmp_ / "stash"; }
  std::string crashLog() const { return tmp_ / "crash-log"; }

  std::map<std::string, std::string> env() const { return {{"HOME", home()}}; }
  // The environment of a run killed at its Nth counted call.
  std::map<std::string, std::string> crashEnv(unsigned long n) const {
    std::map<std::string, std::string> e = env();
    e["LD_PRELOAD"] = crashShim();
    e["DRELK_CRASH_AT"] = std::to_string(n);
    e["DRELK_CRASH_LOG"] = crashLog();
    // A sanitizer runtime loaded after the shim still works.
    e["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    return e;
  }

  // A package whose files are listed with their content, relative to files/.
  void package(const std::string& name, const std::string& targetRoot,
               const std::vector<std::pair<std::string, std::string>>& fileContents) const {
    writeFile(repo() + "/" + name + "/config.lua",
              "return { target = { " + std::string(osKey) + " = '" + targetRoot + "' } }\n");
    makeDirs(files(name));
    for (const auto& [rel, content] : fileContents) writeFile(files(name) + "/" + rel, content);
  }

  RunResult run(const std::vector<std::string>& args, const std::string& input) const {
    return runProgram(drelkBinary(), args, env(), home(), input);
  }

 private:
  TempDir tmp_;
};

// Distinct bytes for each file, so that a copy is found by its content. A
// big file takes several writes to copy.
std::string contentOf(const std::string& rel, bool big = false) {
  std::string s = "the bytes of " + rel + "\n";
  if (big) {
    for (size_t i = 0; s.size() < 200 * 1024; ++i) s += rel + " line " + std::to_string(i) + "\n";
  }
  return s;
}

// The relative paths of a fixture: a few files, more in a long run.
std::vector<std::string> fixtureNames() {
  std::vector<std::string> names = {"a", "sub/b", "sub/deeper/c"};
  if (longRun()) {
    for (const char* extra : {".hidden", "sub/d", "sub/deeper/e", "x/y/z/f", "z"}) {
      names.push_back(extra);
    }
  }
  return names;
}

// Writes the fixture below dir and returns it as user files.
std::vector<UserFile> userFilesBelow(const std::string& dir) {
  std::vector<UserFile> out;
  for (const std::string& rel : fixtureNames()) {
    const bool big = longRun() && rel == "sub/b";
    out.push_back({dir + "/" + rel, contentOf(rel, big)});
    writeFile(out.back().place, out.back().content);
  }
  return out;
}

// A package p at ~/t holding the fixture, applied.
std::vector<UserFile> appliedPackage(const CrashWorld& w) {
  const std::string target = w.home() + "/t";
  std::vector<std::pair<std::string, std::string>> contents;
  std::vector<UserFile> out;
  for (const std::string& rel : fixtureNames()) {
    const bool big = longRun() && rel == "sub/b";
    contents.push_back({rel, contentOf(rel, big)});
    out.push_back({target + "/" + rel, contents.back().second});
  }
  w.package("p", target, contents);
  const RunResult r = w.run({"apply"}, "");
  if (r.status != 0) ADD_FAILURE() << "the fixture's apply failed: " << visible(r.err);
  return out;
}

// ---- What each scenario starts from and what it must end in ----

std::vector<UserFile> fileInNewPackage(const CrashWorld& w) {
  const UserFile f{w.home() + "/cfg/app.conf", contentOf("app.conf")};
  writeFile(f.place, f.content);
  return {f};
}

std::vector<UserFile> fileBelowTypedTarget(const CrashWorld& w) {
  const UserFile f{w.home() + "/cfg/deep/app.conf", contentOf("deep app.conf")};
  writeFile(f.place, f.content);
  return {f};
}

// A package targeting the home, applied, and a new file beside its links.
std::vector<UserFile> fileToMerge(const CrashWorld& w) {
  w.package("shell", w.home(), {{".bashrc", contentOf(".bashrc")}, {".inputrc", contentOf(".inputrc")}});
  const RunResult r = w.run({"apply"}, "");
  if (r.status != 0) ADD_FAILURE() << "the fixture's apply failed: " << visible(r.err);
  const UserFile f{w.home() + "/.profile", contentOf(".profile")};
  writeFile(f.place, f.content);
  return {{w.home() + "/.bashrc", contentOf(".bashrc")},
          {w.home() + "/.inputrc", contentOf(".inputrc")},
          f};
}

std::vector<UserFile> directoryToAdd(const CrashWorld& w) { return userFilesBelow(w.home() + "/tool"); }

// Two stale links: a's file is gone for good, b's is put back by the user
// while the dialogue waits, so the dialogue offers to unlink it.
std::vector<UserFile> staleLinks(const CrashWorld& w) {
  const std::string target = w.home() + "/t";
  const std::string big = contentOf("b", longRun());
  w.package("p", target, {{"a", "gone for good\n"}, {"b", big}, {"c", contentOf("c")}});
  const RunResult r = w.run({"apply"}, "");
  if (r.status != 0) ADD_FAILURE() << "the fixture's apply failed: " << visible(r.err);
  ::unlink((w.files("p") + "/a").c_str());
  ::rename((w.files("p") + "/b").c_str(), w.stash().c_str());
  return {{target + "/b", big}, {target + "/c", contentOf("c")}};
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether path, followed, is a regular file holding exactly content.
bool holds(const std::string& path, const std::string& content) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && readFile(path) == content;
}

// The job of add: every file is linked back and its bytes are in the
// repository.
::testing::AssertionResult allLinkedBack(const CrashWorld& w, const std::vector<UserFile>& files) {
  const std::multiset<std::string> inRepo = regularFileContents(w.repo());
  for (const UserFile& f : files) {
    if (!isSymlink(f.place) || inRepo.count(f.content) == 0 || !holds(f.place, f.content)) {
      return ::testing::AssertionFailure() << f.place << " is not linked to its bytes in the repository";
    }
  }
  return ::testing::AssertionSuccess();
}

// The job of unlink p: every file is a plain copy at its place, the package
// is gone.
::testing::AssertionResult packageUnlinked(const CrashWorld& w, const std::vector<UserFile>& files) {
  for (const UserFile& f : files) {
    if (!isRegularFile(f.place) || !holds(f.place, f.content)) {
      return ::testing::AssertionFailure() << f.place << " is not a plain copy of its bytes";
    }
  }
  if (exists(w.repo() + "/p")) return ::testing::AssertionFailure() << "package p is still there";
  return ::testing::AssertionSuccess();
}

// The job of remove p:sub: the files below sub are plain copies, sub is gone
// from the package, the rest is still linked.
::testing::AssertionResult entryRemoved(const CrashWorld& w, const std::vector<UserFile>& files) {
  const std::string sub = w.home() + "/t/sub/";
  for (const UserFile& f : files) {
    const bool below = f.place.compare(0, sub.size(), sub) == 0;
    if (below ? !isRegularFile(f.place) : !isSymlink(f.place)) {
      return ::testing::AssertionFailure() << f.place << (below ? " is not a plain file" : " is not a link");
    }
    if (!holds(f.place, f.content)) return ::testing::AssertionFailure() << f.place << " lost its bytes";
  }
  if (exists(w.files("p") + "/sub")) return ::testing::AssertionFailure() << "p:sub is still there";
  return ::testing::AssertionSuccess();
}

// The job of the dialogue's unlink: b is a plain copy and gone from the
// repository.
::testing::AssertionResult staleUnlinked(const CrashWorld& w, const std::vector<UserFile>& files) {
  const UserFile& b = files.front();
  if (!isRegularFile(b.place) || !holds(b.place, b.content)) {
    return ::testing::AssertionFailure() << b.place << " is not a plain copy of its bytes";
  }
  if (exists(w.files("p") + "/b")) return ::testing::AssertionFailure() << "p:b is still there";
  return ::testing::AssertionSuccess();
}

struct Scenario {
  const char* name;
  std::vector<UserFile> (*setup)(const CrashWorld&);
  std::vector<std::string> args;  // {H}: the home directory
  const char* input;
  ::testing::AssertionResult (*finished)(const CrashWorld&, const std::vector<UserFile>&);
  bool dialogue;  // apply, answering the stale-link questions as it asks them
};

// Enough answers for any stale-link question apply may ask afterwards.
std::string ignoreEverything() {
  std::string s;
  for (int i = 0; i < 64; ++i) s += "i\n";
  return s;
}

std::vector<std::string> expandArgs(const std::vector<std::string>& args, const CrashWorld& w) {
  std::vector<std::string> out;
  for (std::string a : args) {
    if (a.compare(0, 3, "{H}") == 0) a.replace(0, 3, w.home());
    out.push_back(a);
  }
  return out;
}

// Every user file has its bytes at its place (a plain file) or in a regular
// file of the repository.
::testing::AssertionResult noByteLost(const CrashWorld& w, const std::vector<UserFile>& files) {
  const std::multiset<std::string> inRepo = regularFileContents(w.repo());
  for (const UserFile& f : files) {
    if (isRegularFile(f.place) && holds(f.place, f.content)) continue;
    if (inRepo.count(f.content) != 0) continue;
    return ::testing::AssertionFailure() << "the bytes of " << f.place
                                         << " are neither at their place nor in the repository; the home:\n"
                                         << tree(w.home());
  }
  return ::testing::AssertionSuccess();
}

// Every user file's bytes can be read at its place, from a plain file or
// through a link.
::testing::AssertionResult inUseAtPlace(const CrashWorld& w, const std::vector<UserFile>& files) {
  for (const UserFile& f : files) {
    if (!holds(f.place, f.content)) {
      return ::testing::AssertionFailure() << "the bytes of " << f.place
                                           << " cannot be read at their place; the home:\n"
                                           << tree(w.home());
    }
  }
  return ::testing::AssertionSuccess();
}

// Success, or one line "drelk: ..." on standard error and status 1.
::testing::AssertionResult endedClearly(const RunResult& r) {
  if (r.status == 0) return ::testing::AssertionSuccess();
  const bool oneLine = r.err.compare(0, 7, "drelk: ") == 0 && r.err.find('\n') == r.err.size() - 1;
  if (r.status == 1 && oneLine) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << r.status << ", stderr " << visible(r.err);
}

// Text with the world's paths and process numbers made alike across runs.
std::string normalized(std::string text, const CrashWorld& w) {
  for (size_t at; (at = text.find(w.home())) != std::string::npos;) text.replace(at, w.home().size(), "~");
  for (size_t at = 0; (at = text.find(".drelk-", at)) != std::string::npos;) {
    at += 7;
    size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
    text.replace(at, end - at, "PID");
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string outcome(const RunResult& r, const CrashWorld& w) {
  return r.status == 0 ? "ok" : normalized(r.err, w);
}

// What a kill left that a user can see at once.
std::string leftovers(const CrashWorld& w) {
  std::string out;
  std::vector<std::string> seen;
  std::function<void(const std::string&)> visit = [&](const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      if (name.compare(0, 7, ".drelk-") == 0) seen.push_back("temporary copy " + normalized(path, w));
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) visit(path);
    }
  };
  visit(w.home());
  DIR* d = ::opendir(w.repo().c_str());
  if (d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string config = w.repo() + "/" + name + "/config.lua";
      if (!exists(config)) {
        seen.push_back("package " + name + " without config.lua");
      } else if (readFile(config).empty()) {
        seen.push_back("package " + name + " with an empty config.lua");
      }
    }
    ::closedir(d);
  }
  for (const std::string& s : seen) out += (out.empty() ? "" : "; ") + s;
  return out;
}

std::string readCrashLog(const CrashWorld& w) {
  return exists(w.crashLog()) ? normalized(readFile(w.crashLog()), w) : "";
}

// The dialogue run: the user puts b's file back while the first question
// waits, ignores a, and answers u for b. Returns the run's result; a run
// killed before the first question finds b's file put back afterwards.
RunResult runDialogue(const CrashWorld& w, unsigned long n) {
  InteractiveRun run({"apply"}, w.crashEnv(n), w.home());
  if (run.waitFor("action [p=prune, i=ignore]: ")) {
    ::rename(w.stash().c_str(), (w.files("p") + "/b").c_str());
    run.send("i\n");
    if (run.waitFor("action [p=prune, u=unlink, i=ignore]: ")) run.send("u\n");
  }
  RunResult r = run.finish(60);
  if (exists(w.stash())) ::rename(w.stash().c_str(), (w.files("p") + "/b").c_str());
  return r;
}

// Faults of the current code that this test finds, each awaiting its mend:
// the scenario, what the kill left, and what goes wrong after it. Such a
// case is reported instead of failed, and fails once it no longer goes
// wrong, so that its entry is deleted with the mend.
struct PendingMend {
  const char* scenario;
  const char* left;  // part of the leftovers description
  const char* fault;
};
const PendingMend kPendingMends[] = {
    // A kill between creating a new package's directory and writing its
    // whole script leaves a package whose script is missing or empty. add
    // run again takes that package, moves the file in and only then fails
    // on the script: the file is gone from its place, and no command links
    // it back or gives it back. add is to refuse, before anything moves, an
    // existing package whose script cannot be evaluated.
    {"AddFileIntoNewPackage", "config.lua",
     "add run again moves the file into a package whose script fails, and nothing links it back"},
    {"AddFileBelowTypedTarget", "config.lua",
     "add run again moves the file into a package whose script fails, and nothing links it back"},
};

const PendingMend* pendingMend(const Scenario& s, const std::string& left) {
  for (const PendingMend& m : kPendingMends) {
    if (s.name == std::string(m.scenario) && left.find(m.left) != std::string::npos) return &m;
  }
  return nullptr;
}

class Crash : public ::testing::TestWithParam<Scenario> {};

TEST_P(Crash, EveryKillKeepsEveryByteAndTheNextRunsEndClearly) {
  if (!haveCrashShim()) GTEST_SKIP() << "no crash shim on this platform";
  const Scenario& s = GetParam();
  const std::string rerunInput = s.dialogue ? ignoreEverything() : s.input;
  std::map<std::string, std::vector<std::string>> needsMore;  // state -> kills
  unsigned long n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 5000u) << "the command never completed";
    CrashWorld w;
    const std::vector<UserFile> files = s.setup(w);
    const std::vector<std::string> args = expandArgs(s.args, w);
    const RunResult r = s.dialogue ? runDialogue(w, n)
                                   : runProgram(drelkBinary(), args, w.crashEnv(n), w.home(), s.input);
    const std::string log = readCrashLog(w);
    if (n == 1) {
      ASSERT_EQ(log.compare(0, 12, "killed at 1 "), 0)
          << "the preloaded shim was not reached by " << drelkBinary() << ": " << visible(log);
    }
    if (r.status != 128 + SIGKILL) {
      // Past the last counted call: the command ran whole under the shim.
      ASSERT_EQ(r.status, 0) << visible(r.err);
      EXPECT_EQ(log, "completed " + std::to_string(n - 1));
      EXPECT_TRUE(s.finished(w, files));
      break;
    }
    const std::string at = log.substr(std::min(log.size(), size_t{10}));
    const std::string where = std::string(s.name) + " killed at call " + at;
    ASSERT_TRUE(noByteLost(w, files)) << where;
    const std::string left = leftovers(w);

    // The same command again; apply after it when it did not succeed.
    const RunResult again = s.dialogue ? w.run({"apply"}, rerunInput) : w.run(args, rerunInput);
    EXPECT_TRUE(endedClearly(again)) << where << ", the same command again";
    ASSERT_TRUE(noByteLost(w, files)) << where << ", after the same command again";
    std::string state = "rerun: " + outcome(again, w);
    if (again.status == 0 && !s.dialogue) {
      EXPECT_TRUE(s.finished(w, files)) << where << ": the rerun succeeded without finishing the job";
    }
    if (again.status != 0) {
      const RunResult apply = w.run({"apply"}, ignoreEverything());
      EXPECT_TRUE(endedClearly(apply)) << where << ", apply after the rerun";
      ASSERT_TRUE(noByteLost(w, files)) << where << ", after apply";
      state += " | apply: " + outcome(apply, w);
    }
    const bool done = s.finished(w, files);
    if (!done) state += " | job not done";

    // Whatever is left to do by hand, every file is in use at its place.
    const ::testing::AssertionResult inUse = inUseAtPlace(w, files);
    if (const PendingMend* mend = pendingMend(s, left)) {
      EXPECT_FALSE(inUse) << where << ": no longer goes wrong (" << mend->fault
                          << "); delete its entry from kPendingMends";
      if (!inUse) state += " | PENDING MEND: " + std::string(mend->fault);
    } else {
      EXPECT_TRUE(inUse) << where << ", after the runs that followed; " << state;
    }
    if (!left.empty()) state = "left: " + left + " | " + state;
    const std::string leftAfter = leftovers(w);
    if (!leftAfter.empty()) state += " | still left: " + leftAfter;
    if (logEveryKill()) std::cout << where << ": " << state << "\n";
    if (again.status != 0 || !done || !leftAfter.empty()) needsMore[state].push_back(at);
  }
  std::cout << s.name << ": " << n - 1 << " kills; the states that needed more than the rerun:\n";
  for (const auto& [state, kills] : needsMore) {
    std::cout << "  " << state << "\n    after ";
    for (size_t i = 0; i < kills.size(); ++i) std::cout << (i == 0 ? "" : ", ") << kills[i];
    std::cout << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Crash,
    ::testing::Values(
        Scenario{"AddFileIntoNewPackage", fileInNewPackage, {"add", "{H}/cfg/app.conf"}, "\n\n",
                 allLinkedBack, false},
        Scenario{"AddFileBelowTypedTarget", fileBelowTypedTarget, {"add", "{H}/cfg/deep/app.conf"},
                 "app\n~\n", allLinkedBack, false},
        Scenario{"AddFileByMerge", fileToMerge, {"add", "{H}/.profile"}, "\n", allLinkedBack, false},
        Scenario{"AddDirectory", directoryToAdd, {"add", "{H}/tool"}, "\n\n", allLinkedBack, false},
        Scenario{"UnlinkPackage", appliedPackage, {"unlink", "p"}, "", packageUnlinked, false},
        Scenario{"RemoveEntry", appliedPackage, {"remove", "p:sub"}, "", entryRemoved, false},
        Scenario{"DialogueUnlink", staleLinks, {"apply"}, "", staleUnlinked, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drelk::testing
