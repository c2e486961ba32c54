// The repository and its packages: where the repository is, the packages
// it holds, a package's script loaded with its target root; the repository
// of one command, with where each package stands and its target root
// resolved, and the view of a package the engine takes; and the resolution
// of package arguments and lookups of a package by its target root or by a
// place of its files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "path.h"
#include "util.h"

namespace drelk {

// The absolute, clean repository: $DRELK_REPO, or "~/.dotfiles".
Result<std::string> repoPath();
// The package names of repo in ascending byte order: directories (never
// through a link) whose names do not begin with ".".
Result<std::vector<std::string>> listPackages(const std::string& repo);

// A name the package enumeration would list: "invalid package name %q: a
// name cannot hold \"/\"" or "...: names beginning with \".\" are not
// packages" otherwise.
Error checkPackageName(const std::string& name);

// One package of the repository: its name and where its parts are.
struct Package {
  std::string name;
  std::string dir;     // <repo>/<name>
  std::string script;  // <dir>/config.lua
  std::string files;   // <dir>/files
};
Package packageAt(const std::string& repo, const std::string& name);

// The facts of this machine and command that the table drelk holds in every
// script (loadConfig), in its order: os, arch, host, user, home, repo.
// Found on first use, without starting a process, and kept for the rest of
// the command, so that every script sees the same (repo_facts.cpp).
const std::vector<Fact>& machineFacts();

// A package's evaluated script and its target root on this platform, as the
// script gives it after home expansion.
struct LoadedPackage {
  packageConfig cfg;
  std::string targetRoot;
};

// Evaluates pkg's script and chooses its target root. Fails with
// errTargetDisabled, as is, for a package switched off here, and otherwise
// with the failure of loadConfig or selectTarget, unwrapped.
Result<LoadedPackage> loadPackage(const Package& pkg);
// loadPackage, with the target root made absolute, the form in which add
// notes it, for the finisher of a killed add.
Result<LoadedPackage> loadPackageAbsolute(const Package& pkg);

// A target root, resolved once, as the commands compare and enter it.
struct TargetRoot {
  std::string text;  // as the script gives it, home-expanded: the form messages show
  std::string abs;   // absolute and clean
  // The home, reached through a link to a directory (/home/u a link to
  // /data/u): the root is that directory, and is entered through the link.
  bool homeThroughLink = false;
  // What stands there (lstat, but through the home's link): none where
  // nothing does, or it cannot be examined.
  std::optional<EntryIdentity> identity;
  bool gone = false;  // nothing stands there, nor, maybe, its directory

  // Whether other is this root, however either is spelled: by identity
  // where both stand, else as isSameEntry judges their absolute paths.
  bool isSame(const TargetRoot& other) const;
};
// text (home-expanded) resolved as a target root, with home the home
// directory (none without one). Fails only where text is relative and the
// current directory cannot be found.
Result<TargetRoot> resolveTargetRoot(const std::string& text,
                                     const std::optional<std::string>& home);

// Where a package directory stands: the one classification that each
// command then applies its own policy to.
enum class Standing {
  noScript,     // no config.lua (a link to one followed): a directory, not a package
  scriptError,  // its script failed, or names no usable target (PackageState::failure)
  off,          // switched off on this platform
  noFiles,      // no files directory (a link to nothing included): nothing to link
  filesLink,    // its files directory is a link, which the walk never enters
  ready,        // a script, a target root and a files directory to link
};

// One package of the repository as the command found it, its script run
// once.
struct PackageState {
  Package pkg;
  Standing standing = Standing::noScript;
  // scriptError: what loadConfig or selectTarget failed with, unwrapped;
  // noScript: what reading the script there failed with.
  Error failure;
  // The keys of its script's table that no field reads, where it ran: kept
  // for a package off here, or naming no usable target, too.
  std::vector<std::string> unknownKeys;
  LoadedPackage loaded;   // noFiles, filesLink, ready: the script's settings and target root
  TargetRoot root;        // the same target root, resolved
  std::string filesLink;  // filesLink: the text of the link
  struct stat script {};  // the script (followed) as found right before it ran
};

// The script's settings and target root of the package of state, as
// loadPackage gave them: fails for a package without a script or whose
// script failed with what that failed with, for one switched off here with
// errTargetDisabled.
Result<const LoadedPackage*> loadedPackage(const PackageState& state);

// The repository of one command: its path, its real path and the home, as
// the command found them, and each package's standing, found on first ask
// and kept, so that every package script runs at most once per command.
// What it has found may be read by several threads at once; finding more
// (names, package) is for one thread at a time.
class Repository {
 public:
  // The repository repoPath names, for the home $HOME names (homeDir).
  // Lists nothing and runs no script yet.
  static Result<Repository> find();
  // The repository at path (absolute and clean), for home.
  static Result<Repository> at(const std::string& path, std::optional<std::string> home);
  Repository(Repository&&) noexcept = default;
  Repository& operator=(Repository&&) noexcept = default;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  const std::string& path() const { return path_; }
  const std::string& real() const { return real_; }  // resolvedPath of path
  const std::optional<std::string>& home() const { return home_; }
  Package packageAt(const std::string& name) const { return drelk::packageAt(path_, name); }

  // The package names (listPackages), listed on first ask.
  Result<const std::vector<std::string>*> names();
  // Where the package name stands, found on first ask: the script is run
  // then, with the facts of machineFacts, where there is one. Fails, each
  // time it is asked, where the script or the files directory cannot be
  // examined (existsFollowing, lstat).
  Result<const PackageState*> package(const std::string& name);
  // Whether the script of state is still the one that ran: the same file,
  // with the same size and modification time. One that is gone is not.
  Result<bool> scriptUnchanged(const PackageState& state) const;

 private:
  Repository() = default;
  std::string path_;
  std::string real_;
  std::optional<std::string> home_;
  std::optional<std::vector<std::string>> names_;
  struct Entry {
    PackageState state;
    Error unexamined;
  };
  std::map<std::string, std::unique_ptr<Entry>> packages_;
};

// One package as the engine works on it: the repository it lies in, its
// name, its files directory (<repository>/<name>/files), its target root
// and its script's settings. It refers to values its maker keeps.
struct PackageView {
  const Repository& repo;
  const std::string& name;
  const std::string& files;
  const TargetRoot& root;
  const packageConfig& cfg;
};
// The view of the package of state, one with a target root (loadedPackage).
PackageView viewOf(const Repository& repo, const PackageState& state);

struct PackageSpec {
  std::string pkgName;
  std::string relPath;  // empty for the whole package
};

// The package and the path below its files directory ("" for the files
// directory itself) that abs names inside repo, both absolute and clean; none
// when abs lies in no <repo>/<name>/files. The repository and the files
// directory may be spelled otherwise (entryBelow, isSameEntry); the name is
// as abs spells it.
std::optional<PackageSpec> packageFileOf(const std::string& repo, const std::string& abs);

// A path, a name, or name:entry, resolved to a package of repo and a path
// below its files directory.
Result<PackageSpec> resolvePackageSpec(Repository& repo, const std::string& spec);
Result<PackageSpec> resolvePathSpec(Repository& repo, const std::string& pathSpec);
Result<PackageSpec> splitPackageSpec(const std::string& spec);
// The package whose files tree holds an entry at the place abs (absolute,
// clean) names below the package's target root, with that entry's path
// below the files directory; of several, the first in name order. None
// when no package does. Packages whose scripts fail are passed over.
Result<std::optional<PackageSpec>> findPackageOfPlace(Repository& repo, const std::string& abs);

// The packages a command works on, as its arguments name them.
struct Scope {
  std::vector<std::string> names;  // in ascending byte order, each once
  bool named = false;              // false: every package of the repository
};
// The packages that args names (every package of repo for none): a
// package name, or a path (holding a "/", or starting with "~" or "."):
// one in the repository or a link into it resolved as resolvePathSpec
// resolves one, any other the place of a package's file
// (findPackageOfPlace). Fails with "no package %q", naming the argument,
// for a name that is no package of repo or a path that resolves to none;
// runs no script but those a path needs.
Result<Scope> selectPackages(Repository& repo, const std::vector<std::string>& args);

// The first package whose target root is targetRoot (home-expanded), however
// either is spelled (TargetRoot::isSame), or "".
Result<std::string> findPackageByTarget(Repository& repo, const std::string& targetRoot);

// A package with its target root.
struct PackageRoot {
  std::string name;        // "" for none
  std::string targetRoot;  // absolute and clean, as the directory looked up spells it
  bool shared = false;  // another package has that target root too
};
// The package whose target root is the nearest directory holding dir
// (home-expanded): dir itself, else the nearest above it, each however it is
// spelled (TargetRoot::isSame); of several with that root, the first in name
// order, marked shared, the root spelled as dir spells it. None when no root
// holds dir. Packages whose scripts fail are passed over, and fails as
// findPackageByTarget does.
Result<PackageRoot> findPackageByNearestRoot(Repository& repo, const std::string& dir);

}  // namespace drelk
