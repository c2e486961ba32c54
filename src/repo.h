// The repository and its packages: where the repository is, the packages
// it holds, a package's script loaded with its target root, and the
// resolution of package arguments and lookups of a package by its target
// root or by a place of its files.
#pragma once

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
// and the package lookup compare target roots.
Result<LoadedPackage> loadPackageAbsolute(const Package& pkg);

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

// A path, a name, or name:entry, resolved to a package and a path below its
// files directory.
Result<PackageSpec> resolvePackageSpec(const std::string& spec);
Result<PackageSpec> resolvePathSpec(const std::string& pathSpec, const std::string& repoAbs);
Result<PackageSpec> splitPackageSpec(const std::string& spec);
// The package whose files tree holds an entry at the place abs (absolute,
// clean) names below the package's target root, with that entry's path
// below the files directory; of several, the first in name order. None
// when no package does. Packages whose scripts fail are passed over.
Result<std::optional<PackageSpec>> findPackageOfPlace(const std::string& repo,
                                                      const std::string& abs);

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
Result<Scope> selectPackages(const std::string& repo, const std::vector<std::string>& args);

// The first package whose absolute target root equals targetRoot's, or "".
Result<std::string> findPackageByTarget(const std::string& repo, const std::string& targetRoot);

// A package with its absolute target root.
struct PackageRoot {
  std::string name;  // "" for none
  std::string targetRoot;
  bool shared = false;  // another package has that target root too
};
// The package whose target root is the nearest directory holding dir: dir
// itself, else the nearest above it; of several with that root, the first in
// name order, marked shared. None when no root holds dir. Packages whose scripts fail are
// passed over, and fails as findPackageByTarget does.
Result<PackageRoot> findPackageByNearestRoot(const std::string& repo, const std::string& dir);

}  // namespace drelk
