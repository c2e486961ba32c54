// Crash test: the built binary is killed with SIGKILL right before its Nth
// counted file-system call (the crash shim, preloaded), for every N until
// the command completes, over add (a file into a new package, below a typed
// target root, by merge; a directory), unlink of a package, remove of one
// entry, the stale-link dialogue's unlink, apply (plain, --prune and
// --backup), import-stow of a Stow directory in place, and adopt (of
// places modified and a copy). After each kill every byte of the user's
// files is at its place or in the repository (or, for apply --backup and
// adopt, in the backup). Then
// the same command runs again, and it must finish the job: it succeeds, or
// fails with one "drelk: " line where the killed run had finished it, no
// byte is lost, nothing of drelk's own is left beside the places, in the
// repository or in the state directory (which is gone), and every file can
// be read at its place.
//
// DRELK_CRASH_LONG=1 (`make crash`) uses larger fixtures (more files, deeper
// directories, a file copied in several writes) and kills the run that
// follows each kill too, at every call. DRELK_CRASH_LOG=1 prints every kill
// with what the run after it said. The states after which the same command
// again failed (its job done) are printed either way.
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

// One of the user's files: its bytes must stay at place or in the
// repository, or at backup where apply --backup may move them.
struct UserFile {
  std::string place;
  std::string content;
  std::string backup;
};

// The shared world with its repository made, and runs killed by the shim.
struct CrashWorld : World {
  CrashWorld() { makeDirs(repo); }
  std::string stash() const { return tmp / "stash"; }
  std::string crashLog() const { return tmp / "crash-log"; }

  // The environment of a run killed at its Nth counted call.
  std::map<std::string, std::string> crashEnv(unsigned long n) const {
    std::map<std::string, std::string> e = env;
    e["LD_PRELOAD"] = crashShim();
    e["DRELK_CRASH_AT"] = std::to_string(n);
    e["DRELK_CRASH_LOG"] = crashLog();
    // A sanitizer runtime loaded after the shim still works.
    e["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1";
    return e;
  }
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
    out.push_back({dir + "/" + rel, contentOf(rel, big), ""});
    writeFile(out.back().place, out.back().content);
  }
  return out;
}

// A package p at ~/t holding the fixture, applied.
std::vector<UserFile> appliedPackage(const CrashWorld& w) {
  const std::string target = w.home + "/t";
  std::map<std::string, std::string> contents;
  std::vector<UserFile> out;
  for (const std::string& rel : fixtureNames()) {
    const bool big = longRun() && rel == "sub/b";
    contents[rel] = contentOf(rel, big);
    out.push_back({target + "/" + rel, contents[rel], ""});
  }
  w.package("p", target, contents);
  const RunResult r = w.run({"apply"}, "");
  if (r.status != 0) ADD_FAILURE() << "the fixture's apply failed: " << visible(r.err);
  return out;
}

// ---- What each scenario starts from and what it must end in ----

std::vector<UserFile> fileInNewPackage(const CrashWorld& w) {
  const UserFile f{w.home + "/cfg/app.conf", contentOf("app.conf"), ""};
  writeFile(f.place, f.content);
  return {f};
}

std::vector<UserFile> fileBelowTypedTarget(const CrashWorld& w) {
  const UserFile f{w.home + "/cfg/deep/app.conf", contentOf("deep app.conf"), ""};
  writeFile(f.place, f.content);
  return {f};
}

// A package targeting the home, applied, and a new file beside its links.
std::vector<UserFile> fileToMerge(const CrashWorld& w) {
  w.package("shell", w.home, {{".bashrc", contentOf(".bashrc")}, {".inputrc", contentOf(".inputrc")}});
  const RunResult r = w.run({"apply"}, "");
  if (r.status != 0) ADD_FAILURE() << "the fixture's apply failed: " << visible(r.err);
  const UserFile f{w.home + "/.profile", contentOf(".profile"), ""};
  writeFile(f.place, f.content);
  return {{w.home + "/.bashrc", contentOf(".bashrc"), ""},
          {w.home + "/.inputrc", contentOf(".inputrc"), ""},
          f};
}

std::vector<UserFile> directoryToAdd(const CrashWorld& w) { return userFilesBelow(w.home + "/tool"); }

// A package p at ~/t holding the fixture, not applied yet.
std::vector<UserFile> packageToApply(const CrashWorld& w) {
  const std::string target = w.home + "/t";
  std::map<std::string, std::string> contents;
  std::vector<UserFile> out;
  for (const std::string& rel : fixtureNames()) {
    contents[rel] = contentOf(rel, longRun() && rel == "sub/b");
    out.push_back({target + "/" + rel, contents[rel], ""});
  }
  w.package("p", target, contents);
  return out;
}

// The package applied, with the first file gone from the repository: its
// link is stale, for apply --prune to remove.
std::vector<UserFile> staleLinkToPrune(const CrashWorld& w) {
  std::vector<UserFile> files = appliedPackage(w);
  ::unlink((w.files("p") + "/" + fixtureNames().front()).c_str());
  files.erase(files.begin());
  return files;
}

// The package with something else at each place: a copy of its repository
// file (apply --backup relinks it), the user's own file (it is backed up),
// a stale link into the repository (relinked).
std::vector<UserFile> placesToBackUp(const CrashWorld& w) {
  std::vector<UserFile> files = packageToApply(w);
  const std::vector<std::string> names = fixtureNames();
  for (size_t i = 0; i < files.size(); ++i) {
    UserFile& f = files[i];
    if (i % 3 == 0) {
      writeFile(f.place, f.content);
    } else if (i % 3 == 1) {
      f.content = "the user's own " + names[i] + "\n";
      f.backup = f.place + ".drelk-backup";
      writeFile(f.place, f.content);
    } else {
      makeLink(w.files("p") + "/" + names[i] + ".gone", f.place);
    }
  }
  return files;
}

// A Stow directory that is the repository: package p with the fixture and
// q with one file, each file stowed into the home as Stow links it (a
// relative link per file), which the import keeps leading to the bytes.
std::vector<UserFile> stowDirectory(const CrashWorld& w) {
  std::vector<UserFile> out;
  std::vector<std::string> names = fixtureNames();
  for (size_t i = 0; i <= names.size(); ++i) {
    const bool inQ = i == names.size();
    const std::string rel = inQ ? "q.conf" : names[i];
    const std::string content = contentOf(rel, longRun() && rel == "sub/b");
    writeFile(w.repo + (inQ ? "/q/" : "/p/") + rel, content);
    std::string up;
    for (char c : rel) up += c == '/' ? "../" : "";
    makeLink(up + ".dotfiles/" + (inQ ? "q/" : "p/") + rel, w.home + "/" + rel);
    out.push_back({w.home + "/" + rel, content, ""});
  }
  return out;
}

// Two stale links: a's file is gone for good, b's is put back by the user
// while the dialogue waits, so the dialogue offers to unlink it.
std::vector<UserFile> staleLinks(const CrashWorld& w) {
  const std::string target = w.home + "/t";
  const std::string big = contentOf("b", longRun());
  w.package("p", target, {{"a", "gone for good\n"}, {"b", big}, {"c", contentOf("c")}});
  const RunResult r = w.run({"apply"}, "");
  if (r.status != 0) ADD_FAILURE() << "the fixture's apply failed: " << visible(r.err);
  ::unlink((w.files("p") + "/a").c_str());
  ::rename((w.files("p") + "/b").c_str(), w.stash().c_str());
  return {{target + "/b", big, ""}, {target + "/c", contentOf("c"), ""}};
}

// The package applied, then an app's save over three of its places: a and
// sub/b with other bytes, sub/deeper/c with the same (a copy). adopt takes
// them: the app's bytes into the repository, the repository's at the
// backup names beside a and sub/b.
std::vector<UserFile> placesToAdopt(const CrashWorld& w) {
  std::vector<UserFile> files = appliedPackage(w);
  std::vector<UserFile> backups;
  for (UserFile& f : files) {
    const std::string rel = f.place.substr(w.home.size() + 3);
    if (rel != "a" && rel != "sub/b" && rel != "sub/deeper/c") continue;
    ::unlink(f.place.c_str());
    if (rel == "sub/deeper/c") {
      writeFile(f.place, f.content);
      continue;
    }
    backups.push_back({f.place + ".drelk-backup", f.content, ""});
    f.content = "the app's " + rel + "\n";
    writeFile(f.place, f.content);
  }
  files.insert(files.end(), backups.begin(), backups.end());
  return files;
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

// The job of add and apply: every file is linked to its bytes in the
// repository; a file in the way of a link (apply --backup) is whole at its
// backup name instead.
::testing::AssertionResult allLinkedBack(const CrashWorld& w, const std::vector<UserFile>& files) {
  const std::multiset<std::string> inRepo = regularFileContents(w.repo);
  for (const UserFile& f : files) {
    if (!isSymlink(f.place) || readLink(f.place).compare(0, w.repo.size(), w.repo) != 0) {
      return ::testing::AssertionFailure() << f.place << " is not linked into the repository";
    }
    if (!f.backup.empty()) {
      if (!holds(f.backup, f.content))
        return ::testing::AssertionFailure() << f.backup << " is not whole";
    } else if (inRepo.count(f.content) == 0 || !holds(f.place, f.content)) {
      return ::testing::AssertionFailure() << f.place << " is not linked to its bytes in the repository";
    }
  }
  return ::testing::AssertionSuccess();
}

// The job of adopt: every place is linked to its bytes in the repository,
// and each backup holds the repository's earlier bytes.
::testing::AssertionResult adoptedWithBackups(const CrashWorld& w,
                                              const std::vector<UserFile>& files) {
  const std::string suffix = ".drelk-backup";
  std::vector<UserFile> places;
  for (const UserFile& f : files) {
    const bool backup = f.place.size() > suffix.size() &&
                        f.place.compare(f.place.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!backup) {
      places.push_back(f);
    } else if (!isRegularFile(f.place) || !holds(f.place, f.content)) {
      return ::testing::AssertionFailure() << f.place << " does not hold the repository's version";
    }
  }
  return allLinkedBack(w, places);
}

// The job of apply --prune: the stale link is gone, every file linked.
::testing::AssertionResult staleLinkPruned(const CrashWorld& w,
                                           const std::vector<UserFile>& files) {
  const std::string stale = w.home + "/t/" + fixtureNames().front();
  if (exists(stale)) return ::testing::AssertionFailure() << stale << " is still there";
  return allLinkedBack(w, files);
}

// The job of unlink p: every file is a plain copy at its place, the package
// is gone.
::testing::AssertionResult packageUnlinked(const CrashWorld& w, const std::vector<UserFile>& files) {
  for (const UserFile& f : files) {
    if (!isRegularFile(f.place) || !holds(f.place, f.content)) {
      return ::testing::AssertionFailure() << f.place << " is not a plain copy of its bytes";
    }
  }
  if (exists(w.repo + "/p")) return ::testing::AssertionFailure() << "package p is still there";
  return ::testing::AssertionSuccess();
}

// The job of remove p:sub: the files below sub are plain copies, sub is gone
// from the package, the rest is still linked.
::testing::AssertionResult entryRemoved(const CrashWorld& w, const std::vector<UserFile>& files) {
  const std::string sub = w.home + "/t/sub/";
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

// What the dialogue's unlink leaves: it is done, or, when the kill came
// before the answer could be noted, not begun, the link and the repository
// file as they were.
::testing::AssertionResult staleUnlinkedOrNotBegun(const CrashWorld& w,
                                                   const std::vector<UserFile>& files) {
  const UserFile& b = files.front();
  const std::string repoFile = w.files("p") + "/b";
  if (isSymlink(b.place) && readLink(b.place) == repoFile && holds(repoFile, b.content)) {
    return ::testing::AssertionSuccess();
  }
  return staleUnlinked(w, files);
}

// The job of import-stow: each package has its script and its files below
// files/, and every Stow link still leads to its bytes.
::testing::AssertionResult stowImported(const CrashWorld& w, const std::vector<UserFile>& files) {
  for (const char* pkg : {"p", "q"}) {
    if (!exists(w.repo + "/" + pkg + "/config.lua")) {
      return ::testing::AssertionFailure() << pkg << " has no config.lua";
    }
  }
  for (const UserFile& f : files) {
    if (!isSymlink(f.place) || !holds(f.place, f.content)) {
      return ::testing::AssertionFailure() << f.place << " does not lead to its bytes";
    }
    if (readLink(f.place).find("/files/") == std::string::npos) {
      return ::testing::AssertionFailure() << f.place << " does not lead into files/";
    }
  }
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

// Names the scenario in test listings.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Enough answers for any stale-link question apply may ask afterwards.
std::string ignoreEverything() {
  std::string s;
  for (int i = 0; i < 64; ++i) s += "i\n";
  return s;
}

std::vector<std::string> expandArgs(const std::vector<std::string>& args, const CrashWorld& w) {
  std::vector<std::string> out;
  for (std::string a : args) {
    if (a.compare(0, 3, "{H}") == 0) a.replace(0, 3, w.home);
    out.push_back(a);
  }
  return out;
}

// Every user file has its bytes at its place (a plain file) or in a regular
// file of the repository.
::testing::AssertionResult noByteLost(const CrashWorld& w, const std::vector<UserFile>& files) {
  const std::multiset<std::string> inRepo = regularFileContents(w.repo);
  for (const UserFile& f : files) {
    if (isRegularFile(f.place) && holds(f.place, f.content)) continue;
    if (inRepo.count(f.content) != 0) continue;
    if (!f.backup.empty() && isRegularFile(f.backup) && holds(f.backup, f.content)) continue;
    return ::testing::AssertionFailure() << "the bytes of " << f.place
                                         << " are neither at their place nor in the repository; the home:\n"
                                         << tree(w.home);
  }
  return ::testing::AssertionSuccess();
}

// Every user file's bytes can be read at its place, from a plain file or
// through a link.
::testing::AssertionResult inUseAtPlace(const CrashWorld& w, const std::vector<UserFile>& files) {
  for (const UserFile& f : files) {
    if (!holds(f.place, f.content) && (f.backup.empty() || !holds(f.backup, f.content))) {
      return ::testing::AssertionFailure() << "the bytes of " << f.place
                                           << " cannot be read at their place; the home:\n"
                                           << tree(w.home);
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
  for (size_t at; (at = text.find(w.home)) != std::string::npos;) text.replace(at, w.home.size(), "~");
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

// What a kill left that a user can see at once: drelk's own entries
// (.drelk-...) beside the places, in the repository or in the state
// directory, the state directory itself (the home had no ~/.local),
// packages without a whole script.
std::set<std::string> leftovers(const CrashWorld& w) {
  std::set<std::string> seen;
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
      if (name.compare(0, 7, ".drelk-") == 0) seen.insert("drelk's own " + normalized(path, w));
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) visit(path);
    }
  };
  visit(w.home);
  if (exists(w.home + "/.local")) seen.insert("drelk's own state directory ~/.local");
  DIR* d = ::opendir(w.repo.c_str());
  if (d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] == '.') continue;  // no package
      const std::string config = w.repo + "/" + name + "/config.lua";
      if (!exists(config)) {
        seen.insert("package " + name + " without config.lua");
      } else if (readFile(config).empty()) {
        seen.insert("package " + name + " with an empty config.lua");
      }
    }
    ::closedir(d);
  }
  return seen;
}

// The leftovers in one line; with kindsOnly, drelk's own entries are not
// told apart by place.
std::string describe(const std::set<std::string>& items, bool kindsOnly) {
  std::set<std::string> shown;
  for (const std::string& item : items) {
    shown.insert(kindsOnly && item.compare(0, 12, "drelk's own ") == 0 ? "drelk's own entries"
                                                                       : item);
  }
  std::string out;
  for (const std::string& item : shown) out += (out.empty() ? "" : "; ") + item;
  return out;
}

std::string readCrashLog(const CrashWorld& w) {
  return exists(w.crashLog()) ? normalized(readFile(w.crashLog()), w) : "";
}

// The dialogue run: the user puts b's file back while the first question
// waits, ignores a, and answers u for b. Returns the run's result; a run
// killed before the first question finds b's file put back afterwards.
RunResult runDialogue(const CrashWorld& w, unsigned long n) {
  InteractiveRun run({"apply"}, w.crashEnv(n), w.home);
  if (run.waitFor("action [p=prune, i=ignore]: ")) {
    ::rename(w.stash().c_str(), (w.files("p") + "/b").c_str());
    run.send("i\n");
    if (run.waitFor("action [p=prune, u=unlink, i=ignore]: ")) run.send("u\n");
  }
  RunResult r = run.finish(60);
  if (exists(w.stash())) ::rename(w.stash().c_str(), (w.files("p") + "/b").c_str());
  return r;
}

// What the kill's output claims: each line it printed is true of what the
// kill left ("restored P": a plain copy at P; "unlinked P (removed R)": a
// plain copy at P and R gone; "removed package N", "removed N:R",
// "removed P": gone). Prompts may stand before a line.
::testing::AssertionResult reportsTrue(const std::string& out, const CrashWorld& w,
                                       const std::vector<UserFile>& files) {
  auto fail = [](const std::string& line, const char* why) {
    return ::testing::AssertionFailure() << "printed " << visible(line) << " but " << why;
  };
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    if (size_t at = line.find("unlinked "); at != std::string::npos) {
      const size_t paren = line.find(" (removed ", at);
      const std::string place = line.substr(at + 9, paren - at - 9);
      const std::string repoFile = line.substr(paren + 10, line.size() - paren - 11);
      if (!isRegularFile(place)) return fail(line, "the place holds no plain file");
      if (exists(repoFile)) return fail(line, "the repository file is still there");
    } else if (size_t at2 = line.find("restored "); at2 != std::string::npos) {
      const std::string place = line.substr(at2 + 9);
      if (!isRegularFile(place)) return fail(line, "the place holds no plain file");
      for (const UserFile& f : files) {
        if (f.place == place && !holds(place, f.content)) return fail(line, "the copy is not whole");
      }
    } else if (line.compare(0, 16, "removed package ") == 0) {
      if (exists(w.repo + "/" + line.substr(16))) return fail(line, "the package is still there");
    } else if (line.compare(0, 8, "removed ") == 0) {
      std::string what = line.substr(8);
      if (what[0] != '/') what = w.files(what.substr(0, what.find(':'))) + "/" + what.substr(what.find(':') + 1);
      if (exists(what)) return fail(line, "it is still there");
    }
  }
  return ::testing::AssertionSuccess();
}

// What a scenario's runs found: the states after which the same command
// again failed (where the killed run had finished the job), each with the
// kills that left it.
struct Findings {
  std::map<std::string, std::vector<std::string>> states;
};

// How a run under the shim ended.
enum class Ended { killed, completed };

// Kills the scenario's command at call n; when m is not 0, kills the same
// command run again at its call m too. Then checks every byte and what the
// killed runs printed, runs the same command again, checks that it ends
// clearly, has finished the job and left nothing of drelk's own, and that
// every file is in use at its place, and notes the state. Returns how the
// last run under the shim ended.
Ended crashAt(const Scenario& s, unsigned long n, unsigned long m, Findings& found) {
  CrashWorld w;
  const std::vector<UserFile> files = s.setup(w);
  const std::vector<std::string> args = expandArgs(s.args, w);
  const std::string rerunInput = s.dialogue ? ignoreEverything() : s.input;
  const std::vector<std::string> rerunArgs = s.dialogue ? std::vector<std::string>{"apply"} : args;
  const RunResult r = s.dialogue ? runDialogue(w, n)
                                 : runProgram(drelkBinary(), args, w.crashEnv(n), w.home, s.input);
  std::string log = readCrashLog(w);
  if (n == 1 && m == 0 && log.compare(0, 12, "killed at 1 ") != 0) {
    ADD_FAILURE() << "the preloaded shim was not reached by " << drelkBinary() << ": " << visible(log);
    return Ended::completed;
  }
  if (r.status != 128 + SIGKILL) {
    // Past the last counted call: the command ran whole under the shim.
    EXPECT_EQ(r.status, 0) << visible(r.err);
    EXPECT_EQ(log, "completed " + std::to_string(n - 1));
    EXPECT_TRUE(s.finished(w, files));
    return Ended::completed;
  }
  std::string where = std::string(s.name) + " killed at call " + log.substr(10);
  if (const auto kept = noByteLost(w, files); !kept) {
    ADD_FAILURE() << where << ": " << kept.message();
    return Ended::killed;
  }
  std::set<std::string> left = leftovers(w);
  EXPECT_TRUE(reportsTrue(r.out, w, files)) << where;
  if (m != 0) {
    const RunResult again = runProgram(drelkBinary(), rerunArgs, w.crashEnv(m), w.home, rerunInput);
    if (again.status != 128 + SIGKILL) return Ended::completed;
    where += ", again at call " + readCrashLog(w).substr(10);
    if (const auto kept = noByteLost(w, files); !kept) {
      ADD_FAILURE() << where << ": " << kept.message();
      return Ended::killed;
    }
    const std::set<std::string> more = leftovers(w);
    left.insert(more.begin(), more.end());
    EXPECT_TRUE(reportsTrue(again.out, w, files)) << where;
  }

  // The same command again finishes the job, whatever the kill left.
  const RunResult again = w.run(rerunArgs, rerunInput);
  EXPECT_TRUE(endedClearly(again)) << where << ", the same command again";
  EXPECT_TRUE(noByteLost(w, files)) << where << ", after the same command again";
  const std::string state = "rerun: " + outcome(again, w);
  EXPECT_TRUE(s.finished(w, files))
      << where << ": the same command again did not finish the job (" << state << "); the home:\n"
      << tree(w.home);
  // apply succeeds once there is nothing left to finish.
  if (s.dialogue || s.args.front() == "apply") {
    EXPECT_EQ(again.status, 0) << where << ": " << state;
  }
  const std::set<std::string> leftAfter = leftovers(w);
  EXPECT_EQ(describe(leftAfter, false), "")
      << where << ": left after the same command again (" << state << ")";
  EXPECT_TRUE(inUseAtPlace(w, files))
      << where << ", after the same command again (" << state << ")";
  const bool kindsOnly = m != 0;
  const std::string seen =
      left.empty() ? state : "left: " + describe(left, kindsOnly) + " | " + state;
  if (logEveryKill()) std::cout << where << ": " << seen << "\n";
  if (again.status != 0) found.states[seen].push_back(where);
  return Ended::killed;
}

// Prints each state with the kills that left it: every one, or with
// countOnly their number and the first.
void printStates(const std::string& title, const Findings& found, bool countOnly) {
  std::cout << title << "\n";
  for (const auto& [state, kills] : found.states) {
    std::cout << "  " << state << "\n    after ";
    if (countOnly) std::cout << kills.size() << " kills, the first ";
    for (size_t i = 0; i < (countOnly ? 1 : kills.size()); ++i) {
      const std::string& kill = kills[i];
      std::cout << (i == 0 ? "" : ", ") << kill.substr(kill.find(" killed at call ") + 16);
    }
    std::cout << "\n";
  }
}

class Crash : public ::testing::TestWithParam<Scenario> {};

TEST_P(Crash, EveryKillKeepsEveryByteAndTheNextRunsEndClearly) {
  if (!haveCrashShim()) GTEST_SKIP() << "no crash shim on this platform";
  const Scenario& s = GetParam();
  Findings found;
  unsigned long n = 1;
  for (; crashAt(s, n, 0, found) == Ended::killed; ++n) {
    ASSERT_LT(n, 5000u) << "the command never completed";
  }
  printStates(std::string(s.name) + ": " + std::to_string(n - 1) +
                  " kills; the states after which the same command again failed, its job done:",
              found, false);
  if (!longRun() || HasFailure()) return;

  // A second kill, in the run that follows the first.
  Findings twice;
  unsigned long runs = 0;
  for (unsigned long first = 1; first < n; ++first) {
    for (unsigned long m = 1; crashAt(s, first, m, twice) == Ended::killed; ++m, ++runs) {
      ASSERT_LT(m, 5000u) << "the command run again never completed";
      if (HasFailure()) return;
    }
  }
  printStates(
      std::string(s.name) + ": " + std::to_string(runs) +
          " second kills; the states after which the same command again failed, its job done:",
      twice, true);
}

// Whether a temporary entry of drelk's stands in dir: a name .drelk-...
bool holdsTemporary(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d))
    found = found || std::string(e->d_name).compare(0, 7, ".drelk-") == 0;
  ::closedir(d);
  return found;
}

// An unlink killed right before its first swap leaves a whole copy beside
// the link. The user then edits the file through the link, in place, and
// runs the same unlink again: the copy left is drelk's own, told by the
// identity its note recorded, and goes; the edit is restored, never lost.
TEST(CrashAndEdit, TheUnlinkAgainKeepsAnEditThroughTheLink) {
  if (!haveCrashShim()) GTEST_SKIP() << "no crash shim on this platform";
  for (unsigned long n = 1; n < 500; ++n) {
    CrashWorld w;
    (void)appliedPackage(w);
    const std::string place = w.home + "/t/a";
    const RunResult r = runProgram(drelkBinary(), {"unlink", "p"}, w.crashEnv(n), w.home, "");
    ASSERT_EQ(r.status, 128 + SIGKILL) << "the unlink was never killed before its first swap";
    const std::string log = readCrashLog(w);
    if (log.find(" rename") == std::string::npos || !holdsTemporary(w.home + "/t")) continue;
    ASSERT_TRUE(isSymlink(place)) << log;
    writeFile(place, "edited through the link\n");

    const RunResult again = w.run({"unlink", "p"});
    EXPECT_EQ(again.status, 0) << visible(again.err);
    EXPECT_FALSE(isSymlink(place));
    EXPECT_EQ(readFile(place), "edited through the link\n");
    EXPECT_EQ(describe(leftovers(w), false), "");
    return;
  }
  FAIL() << "no kill fell right before the first swap";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Crash,
    ::testing::Values(
        Scenario{"AddFileIntoNewPackage",
                 fileInNewPackage,
                 {"add", "{H}/cfg/app.conf"},
                 "\n\n",
                 allLinkedBack,
                 false},
        Scenario{"AddFileBelowTypedTarget",
                 fileBelowTypedTarget,
                 {"add", "{H}/cfg/deep/app.conf"},
                 "app\n~\n",
                 allLinkedBack,
                 false},
        Scenario{
            "AddFileByMerge", fileToMerge, {"add", "{H}/.profile"}, "\n", allLinkedBack, false},
        Scenario{"AddDirectory", directoryToAdd, {"add", "{H}/tool"}, "\n\n", allLinkedBack, false},
        Scenario{"UnlinkPackage", appliedPackage, {"unlink", "p"}, "", packageUnlinked, false},
        Scenario{"RemoveEntry", appliedPackage, {"remove", "p:sub"}, "", entryRemoved, false},
        Scenario{"DialogueUnlink", staleLinks, {"apply"}, "", staleUnlinkedOrNotBegun, true},
        Scenario{"Apply", packageToApply, {"apply"}, "", allLinkedBack, false},
        Scenario{"ApplyPrune", staleLinkToPrune, {"apply", "--prune"}, "", staleLinkPruned, false},
        Scenario{"ApplyBackup", placesToBackUp, {"apply", "--backup"}, "", allLinkedBack, false},
        Scenario{"ImportStow",
                 stowDirectory,
                 {"import-stow", "{H}/.dotfiles"},
                 "",
                 stowImported,
                 false},
        Scenario{"Adopt",
                 placesToAdopt,
                 {"adopt", "{H}/t/a", "{H}/t/sub/b", "{H}/t/sub/deeper/c"},
                 "",
                 adoptedWithBackups,
                 false}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace drelk::testing
