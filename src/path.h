// Lexical path operations, the home shorthand, the repository and its
// packages, and the resolution of package arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "util.h"

namespace drelk {

// Lexical normal form: one "/" between elements, no "." elements, ".."
// folded into its parent, no trailing "/" but for the root; "" gives ".".
std::string clean(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string join(std::string_view a, std::string_view b);
std::string join(const std::vector<std::string>& elements);
// Everything up to the last "/", cleaned ("a" gives ".", "/a" gives "/").
std::string dirName(std::string_view path);
// The last element after removing trailing "/" ("" gives ".", "/" gives "/").
std::string baseName(std::string_view path);
bool isAbs(std::string_view path);
// clean(path) when absolute, else join(current directory, path).
Result<std::string> absPath(std::string_view path);
// path (clean) with the symbolic links among its existing elements resolved;
// the elements from the first one that cannot be resolved on (missing, no
// directory, a loop of links, below a directory that may not be searched)
// are kept as text.
Result<std::string> resolvedPath(const std::string& path);
// A lexical path from base to target; fails when exactly one is absolute or
// when base keeps a ".." after the shared part.
Result<std::string> relPath(std::string_view base, std::string_view target);
bool hasPrefix(std::string_view text, std::string_view prefix);
// path equals dir, or begins with dir followed by "/".
bool liesWithin(std::string_view path, std::string_view dir);
// True when rel is ".." or begins with "../".
bool leavesBase(std::string_view rel);
// The destination of a link at linkPath holding content: joined to the
// link's directory when relative, then cleaned.
std::string linkDestination(const std::string& linkPath, const std::string& content);

// $PWD when it is absolute and names the same directory as "."; otherwise
// the system's idea of the current directory.
Result<std::string> currentDir();

// $HOME as set (not cleaned); none when unset or empty.
std::optional<std::string> homeDir();
// Whether path names the home directory: the same text once both are clean.
bool isHomeDir(std::string_view path);
// "~" and "~/rest" become the home directory; everything else is unchanged.
std::string expandHome(const std::string& path);
// The home directory prefix of path becomes "~".
std::string compressHome(const std::string& path);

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
// when abs lies in no <repo>/<name>/files.
std::optional<PackageSpec> packageFileOf(const std::string& repo, const std::string& abs);

// A path, a name, or name:entry, resolved to a package and a path below its
// files directory.
Result<PackageSpec> resolvePackageSpec(const std::string& spec);
Result<PackageSpec> resolvePathSpec(const std::string& pathSpec, const std::string& repoAbs);
Result<PackageSpec> splitPackageSpec(const std::string& spec);
// The first package whose absolute target root equals targetRoot's, or "".
Result<std::string> findPackageByTarget(const std::string& repo, const std::string& targetRoot);

// A package with its absolute target root.
struct PackageRoot {
  std::string name;  // "" for none
  std::string targetRoot;
};
// The package whose target root is the nearest directory holding dir: dir
// itself, else the nearest above it; of several with that root, the first in
// name order. None when no root holds dir. Packages whose scripts fail are
// passed over, and fails as findPackageByTarget does.
Result<PackageRoot> findPackageByNearestRoot(const std::string& repo, const std::string& dir);

}  // namespace drelk
