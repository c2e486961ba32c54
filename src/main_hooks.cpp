// Running a package's hook: its line, its environment, the list of the
// places a run changed, and what its end means.
#include <cstdlib>

#include "main.h"
#include "util_proc.h"

namespace drelk {
namespace {

std::string temporaryDirectory() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so the list never lands at a path built on an empty directory
  // name.
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// A file listing places one per line, removed with this object, or by an
// ending signal before.
class PlaceList {
 public:
  ~PlaceList() {
    // An empty path_ means that no file was made. Otherwise the file goes first and the signal's
    // claim on it second: a signal between the two finds nothing left to remove, while the other
    // order could leave the file behind.
    if (path_.empty()) return;
    (void)removeEntry(path_);
    disarmRemovalOnSignal(path_);
  }
  Error write(const std::vector<std::string>& places) {
    std::string text;
    for (const std::string& place : places) text += showPath(place) + "\n";
    const std::string dir = temporaryDirectory();
    // The ending signals are held from before the file exists until it is armed; one arriving in
    // that gap would otherwise end the process with the file left behind.
    Result<Fd> fd = [&] {
      EndingSignalsHeld held;
      Result<Fd> made = createBeside(join(dir, "changed"), 0600, path_);
      if (made.ok()) {
        armRemovalOnSignal(path_);
      } else {
        // Without a file of its own, the object must have no name for the destructor to remove.
        path_.clear();
      }
      return made;
    }();
    if (!fd.ok()) return Error::fromErrno("open", dir, fd.error().errnum());
    TRY(writeAll(fd->get(), text, path_));
    // Closed here rather than by the destructor of fd, so that a failure at close is reported
    // before the hook is given the list.
    return fd->close(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string endMessage(const ProgramEnd& end) {
  if (end.killed) return "was killed by signal " + std::to_string(end.signal);
  return "exited with " + std::to_string(end.status);
}

}  // namespace

Error runHook(const HookCall& call) {
  const std::string hook = showPath(call.pkg->name) + ": hook " + call.name;
  std::vector<std::pair<std::string, std::string>> env = {
      {"DRELK_PACKAGE", call.pkg->name},
      {"DRELK_REPO", call.repo},
      {"DRELK_ROOT", call.targetRoot},
  };
  // Declared at function level because the file must outlast runAndWait: the hook reads it by the
  // path in DRELK_CHANGED.
  PlaceList changed;
  // A null list leaves DRELK_CHANGED out of env; an empty one still gives the hook a file, with no
  // lines in it.
  if (call.changed != nullptr) {
    if (Error written = changed.write(*call.changed); !written.ok()) {
      return Error(hook + " could not start: " + written.message());
    }
    env.emplace_back("DRELK_CHANGED", changed.path());
  }
  TRY(writeOut("hook " + showPath(call.pkg->name) + " " + call.name + "\n"));
  Result<ProgramEnd> end = runAndWait(*call.program, call.pkg->dir, env);
  if (!end.ok()) return Error(hook + " could not start: " + end.error().message());
  if (end->killed || end->status != 0) return Error(hook + " " + endMessage(*end));
  return Error::success();
}

std::string dryRunHookLine(const std::string& pkgName, const char* hookName) {
  return "dry-run: hook " + showPath(pkgName) + " " + hookName + "\n";
}

}  // namespace drelk
