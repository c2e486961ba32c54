// The entry point and the command handlers.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "config.h"
#include "ops.h"
#include "path.h"
#include "util.h"

namespace drelk {
namespace {

using Args = std::vector<std::string>;

#ifdef DRELK_WALK_PER_PACKAGE
// A test build: one plain walk per package, the reference for the shared walk.
constexpr StaleSearch kStaleSearch = StaleSearch::walkPerPackage;
#else
constexpr StaleSearch kStaleSearch = StaleSearch::walkPerRoot;
#endif

const char kUsage[] =
    "drelk: minimal dotfile symlink manager\n"
    "usage:\n"
    "  drelk apply [--prune]\n"
    "  drelk add <path>\n"
    "  drelk unlink <package> [--dry-run]\n"
    "  drelk remove <package> [--dry-run]\n"
    "  drelk status\n";

void usage() { writeOut(kUsage); }

// Whether something exists at path, following links; failures other than
// "no such file or directory" are returned as "stat" errors.
Result<bool> existsFollowing(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::fromErrno("stat", path, errno);
}

// ---- apply ----

// Links one package and appends its stale links. A package without a script,
// switched off here, or without files is passed over.
Error applyOne(const Package& pkg, StaleLinkFinder& finder, std::vector<std::string>& stales) {
  TRY_ASSIGN(bool hasConfig, existsFollowing(pkg.script));
  if (!hasConfig) return Error();
  Result<LoadedPackage> loaded = loadPackage(pkg);
  if (loaded.error().is(errTargetDisabled)) return Error();
  if (!loaded.ok()) return Error::wrap(pkg.name, loaded.error());
  const std::string& target = loaded->targetRoot;
  TRY_ASSIGN(bool hasFiles, existsFollowing(pkg.files));
  if (!hasFiles) return Error();
  LinkReport report;
  Error linked = applyPackage(pkg.files, target, loaded->cfg, &report);
  finder.noteLinked(target, report);
  if (!linked.ok()) return Error::wrap(pkg.name, linked);
  Result<std::vector<std::string>> found = finder.find(pkg.files, target);
  if (!found.ok()) return Error::wrap(pkg.name, found.error());
  stales.insert(stales.end(), found->begin(), found->end());
  return Error();
}

Error applyCmd(const Args& args) {
  bool prune = false;
  for (const std::string& arg : args) {
    if (arg != "--prune") return Error("unknown flag " + quote(arg));
    prune = true;
  }
  TRY_ASSIGN(std::string repo, repoPath());
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repo));
  StaleLinkFinder finder(kStaleSearch);
  std::vector<std::string> stales;
  for (const std::string& name : packages) {
    TRY(applyOne(packageAt(repo, name), finder, stales));
  }
  if (stales.empty()) return Error();
  if (prune) return removeLinks(stales);
  writeOut("Stale links found: " + std::to_string(stales.size()) + "\n");
  return handleStaleLinks(stales);
}

// ---- status ----

// Reports one package; nothing for a package switched off here.
Error statusOne(const Package& pkg, StaleLinkFinder& finder) {
  Result<LoadedPackage> loaded = loadPackage(pkg);
  if (loaded.error().is(errTargetDisabled)) return Error();
  if (!loaded.ok()) return Error::wrap(pkg.name, loaded.error());
  Result<std::vector<std::string>> stale = finder.find(pkg.files, loaded->targetRoot);
  if (!stale.ok()) return Error::wrap(pkg.name, stale.error());
  if (stale->empty()) {
    writeOut(pkg.name + ": ok\n");
    return Error();
  }
  std::string report = pkg.name + ": stale links (" + std::to_string(stale->size()) + ")\n";
  for (const std::string& link : *stale) report += "  " + link + "\n";
  writeOut(report);
  return Error();
}

Error statusCmd() {
  TRY_ASSIGN(std::string repo, repoPath());
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repo));
  StaleLinkFinder finder(kStaleSearch);
  for (const std::string& name : packages) {
    TRY(statusOne(packageAt(repo, name), finder));
  }
  return Error();
}

// ---- add ----

// A name that would put the package outside the repository, or where the
// package enumeration never lists it, is refused.
Error checkPackageName(const std::string& name) {
  if (name.find('/') != std::string::npos || name[0] == '.') {
    return Error("invalid package name " + quote(name));
  }
  return Error();
}

// Adopting the repository, or a directory holding it, would move the
// repository into itself entry by entry.
Error checkOutsideRepo(const std::string& absPath, bool isDir, const std::string& repo) {
  if (liesWithin(absPath, repo)) {
    return Error("path " + absPath + " is inside repository " + repo);
  }
  if (isDir && liesWithin(repo, absPath)) {
    return Error("path " + absPath + " contains repository " + repo);
  }
  return Error();
}

// Asks which package takes the path: the matching one, or a named one.
Result<std::string> choosePackage(const std::string& matchedPkg, const std::string& defaultPkg) {
  if (!matchedPkg.empty()) {
    TRY_ASSIGN(bool merge, promptYesNo("Merge into existing package " + quote(matchedPkg) + "?", true));
    if (merge) return matchedPkg;
  }
  std::string name = promptWithDefault("Package name", defaultPkg);
  if (name.empty()) return Error("package name cannot be empty");
  TRY(checkPackageName(name));
  return name;
}

// Links into the repository inside an adopted directory would move into the
// new package as links to another package's files, which that package's
// unlink would then delete from under them.
Error checkNoRepositoryLinks(const std::string& dir, const std::string& repo) {
  return walk(dir, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.type != EntryType::symlink) return WalkStep::proceed;
    TRY_ASSIGN(std::string content, readLink(entry.path));
    if (liesWithin(linkDestination(entry.path, content), repo)) {
      return Error(entry.path + " links into repository " + repo + "; refusing to add");
    }
    return WalkStep::proceed;
  });
}

// A file that the package's patterns ignore would be moved in and never
// linked back: gone from its place, and deleted by the package's unlink.
// A script that fails is reported after the move, where it always was.
Error checkNotIgnored(const Package& pkg, bool pkgExists, const std::string& rel,
                      const std::string& absPath) {
  if (!pkgExists) return Error();  // a new package's script ignores nothing
  Result<packageConfig> cfg = loadConfig(pkg.script);
  if (cfg.ok() && shouldIgnorePath(rel, &*cfg)) {
    return Error(absPath + " is ignored by package " + pkg.name + "; refusing to add");
  }
  return Error();
}

// Moves a file into the package's files directory at its place relative to
// targetRoot.
Error adoptFile(const std::string& absPath, const std::string& targetRoot,
                const Package& pkg, bool pkgExists) {
  TRY_ASSIGN(std::string rel, relPath(targetRoot, absPath));
  if (leavesBase(rel)) return Error("path " + absPath + " is outside target " + targetRoot);
  TRY(checkNotIgnored(pkg, pkgExists, rel, absPath));
  const std::string destPath = join(pkg.files, rel);
  TRY(mkdirAll(dirName(destPath)));
  TRY(refuseTakenPlace(destPath));
  if (::rename(absPath.c_str(), destPath.c_str()) != 0) {
    return Error::fromErrno("rename", absPath, destPath, errno);
  }
  return Error();
}

Error addCmd(const Args& args) {
  if (args.empty()) return Error("missing path");
  TRY_ASSIGN(std::string absPath, drelk::absPath(args[0]));
  struct stat info;
  if (::lstat(absPath.c_str(), &info) != 0) return Error::fromErrno("lstat", absPath, errno);
  if (S_ISLNK(info.st_mode)) return Error(absPath + " is a symlink; refusing to add");
  const bool isDir = S_ISDIR(info.st_mode);

  TRY_ASSIGN(std::string repo, repoPath());
  TRY(checkOutsideRepo(absPath, isDir, repo));
  if (isDir) TRY(checkNoRepositoryLinks(absPath, repo));
  TRY(mkdirAll(repo));

  const std::string defaultTarget = isDir ? absPath : dirName(absPath);
  const std::string defaultPkg = baseName(defaultTarget);
  TRY_ASSIGN(std::string matchedPkg, findPackageByTarget(repo, defaultTarget));
  TRY_ASSIGN(std::string pkgName, choosePackage(matchedPkg, defaultPkg));
  const std::string targetInput = (!matchedPkg.empty() && pkgName == matchedPkg)
                                      ? defaultTarget
                                      : promptWithDefault("Target path", defaultTarget);
  TRY_ASSIGN(std::string targetRoot, drelk::absPath(expandHome(targetInput)));

  const Package pkg = packageAt(repo, pkgName);
  TRY_ASSIGN(bool pkgExists, existsFollowing(pkg.dir));
  TRY(mkdirAll(pkg.files));
  if (!pkgExists) TRY(writeConfig(pkg.script, targetRoot));

  if (isDir) {
    if (pkgExists) return Error("cannot merge a directory into an existing package yet");
    TRY(moveDirContents(absPath, pkg.files));
  } else {
    TRY(adoptFile(absPath, targetRoot, pkg, pkgExists));
  }
  TRY_ASSIGN(packageConfig cfg, loadConfig(pkg.script));
  return applyPackage(pkg.files, targetRoot, cfg);
}

// ---- unlink and remove ----

// unlink and remove are one operation under two names.
Error unlinkOrRemove(const Args& args) {
  TRY_ASSIGN(ParsedPackageArgs parsed, parsePackageFlags(args));
  TRY_ASSIGN(PackageSpec spec, resolvePackageSpec(parsed.pkg));
  // "." is the repository itself and ".git" its history: never packages.
  if (spec.pkgName[0] == '.') return Error("invalid package name " + quote(spec.pkgName));
  TRY_ASSIGN(std::string repo, repoPath());
  const Package pkg = packageAt(repo, spec.pkgName);
  TRY_ASSIGN(LoadedPackage loaded, loadPackage(pkg));
  const std::string& targetRoot = loaded.targetRoot;
  struct stat st;
  if (::stat(pkg.files.c_str(), &st) != 0) return Error::fromErrno("stat", pkg.files, errno);
  const DryRun dryRun = parsed.flags.dryRun ? DryRun::yes : DryRun::no;

  if (spec.relPath.empty()) {
    TRY(restorePackage(pkg.files, targetRoot, dryRun));
    if (dryRun == DryRun::yes) return Error();
    TRY(removeAll(pkg.dir));
    writeOut("removed package " + spec.pkgName + "\n");
    return Error();
  }
  TRY(restorePath(pkg.files, targetRoot, spec.relPath, dryRun));
  if (dryRun == DryRun::yes) return Error();
  TRY(removeAll(join(pkg.files, spec.relPath)));
  writeOut("removed " + spec.pkgName + ":" + spec.relPath + "\n");
  return Error();
}

Error unlinkCmd(const Args& args) { return unlinkOrRemove(args); }
Error removeCmd(const Args& args) { return unlinkOrRemove(args); }

// ---- dispatch ----

struct Command {
  const char* word;
  Error (*run)(const Args&);
};

const Command kCommands[] = {
    {"apply", applyCmd},
    {"add", addCmd},
    {"unlink", unlinkCmd},
    {"remove", removeCmd},
    {"status", [](const Args&) { return statusCmd(); }},  // extra words are ignored
};

int run(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 1;
  }
  const std::string word = argv[1];
  if (word == "-v" || word == "--version") {
    writeOut("drelk " DRELK_VERSION "\n");
    return 0;
  }
  if (word == "-h" || word == "--help" || word == "help") {
    usage();
    return 0;
  }
  Error err("unknown command " + quote(word));
  for (const Command& command : kCommands) {
    if (word == command.word) {
      err = command.run(Args(argv + 2, argv + argc));
      break;
    }
  }
  if (err.ok()) return 0;
  writeErr("drelk: " + err.message() + "\n");
  return 1;
}

}  // namespace
}  // namespace drelk

int main(int argc, char** argv) { return drelk::run(argc, argv); }
