// Package specs, the packages a command line names, and the lookups of a
// package by a path, by its target root or by a place of its files.
#include <algorithm>

#include "repo.h"

namespace drelk {

Result<PackageSpec> splitPackageSpec(const std::string& spec) {
  PackageSpec out;
  size_t colon = spec.find(':');
  out.pkgName = spec.substr(0, colon);
  if (colon != std::string::npos) out.relPath = spec.substr(colon + 1);
  if (out.pkgName.empty()) return Error("invalid package");
  return out;
}

namespace {

constexpr std::string_view kFiles = "files";

// below (a path below the repository) split into its first element, the
// next and the rest ("" when there is no more); none without a second.
struct SpelledEntry {
  std::string_view name;
  std::string_view files;
  std::string_view rel;
};
std::optional<SpelledEntry> splitBelowRepo(std::string_view below) {
  const size_t nameEnd = below.find('/');
  if (below.empty() || nameEnd == std::string_view::npos) return std::nullopt;
  SpelledEntry e;
  e.name = below.substr(0, nameEnd);
  const std::string_view rest = below.substr(nameEnd + 1);
  const size_t filesEnd = std::min(rest.find('/'), rest.size());
  e.files = rest.substr(0, filesEnd);
  e.rel = rest.substr(std::min(filesEnd + 1, rest.size()));
  return e;
}

// Whether e.files below the package e.name of repo is its files directory,
// however it is spelled.
bool namesFilesDir(const std::string& repo, const SpelledEntry& e) {
  if (e.files == kFiles) return true;
  const std::string pkgDir = repo + "/" + std::string(e.name);
  return isSameEntry(pkgDir + "/" + std::string(e.files), pkgDir + "/" + std::string(kFiles));
}

}  // namespace

std::optional<PackageSpec> packageFileOf(const std::string& repo, const std::string& abs) {
  // The repository, or the files directory, spelled otherwise is judged by
  // identity; the package's name stays as abs spells it.
  const std::optional<std::string> below = entryBelow(abs, repo);
  if (!below) return std::nullopt;
  const std::optional<SpelledEntry> e = splitBelowRepo(*below);
  if (!e || !namesFilesDir(repo, *e)) return std::nullopt;
  return PackageSpec{std::string(e->name), std::string(e->rel)};
}

namespace {

// The absolute target root a package uses on this platform, or none when its
// script fails or it has no usable target here.
std::optional<std::string> packageTarget(const std::string& repo, const std::string& name) {
  Result<LoadedPackage> loaded = loadPackageAbsolute(packageAt(repo, name));
  if (!loaded.ok()) return std::nullopt;
  return loaded->targetRoot;
}

// The package whose files directory the link at abs leads into, if it is a
// link that does.
std::optional<std::string> packageLinkedFrom(const std::string& abs, const std::string& repoAbs) {
  Result<std::string> content = readLink(abs);
  if (!content.ok()) return std::nullopt;
  std::optional<PackageSpec> entry = packageFileOf(repoAbs, linkDestination(abs, *content));
  if (!entry || entry->relPath.empty()) return std::nullopt;
  return entry->pkgName;
}

// The number of elements of a clean absolute path: the nearer of two roots
// holding one directory is the deeper, however each is spelled.
size_t depthOf(const std::string& path) {
  return path == "/" ? 0 : static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

Result<PackageSpec> resolvePathSpec(const std::string& pathSpec, const std::string& repoAbs) {
  TRY_ASSIGN(std::string abs, absPath(pathSpec));
  if (const std::optional<std::string> below = entryBelow(abs, repoAbs)) {
    if (std::optional<PackageSpec> entry = packageFileOf(repoAbs, abs)) return *entry;
    // Elsewhere in a package's directory: the package, and the path below it.
    const std::string& rel = *below;
    const size_t slash = rel.find('/');
    if (slash == std::string::npos) return PackageSpec{rel, ""};
    return PackageSpec{rel.substr(0, slash), rel.substr(slash + 1)};
  }
  // A link into a package's files directory names that package, where its
  // target root holds the link: with every package targeting the home
  // directory, the first in name order is seldom the one meant.
  if (std::optional<std::string> linked = packageLinkedFrom(abs, repoAbs)) {
    std::optional<std::string> target = packageTarget(repoAbs, *linked);
    if (std::optional<std::string> rel = target ? entryBelow(abs, *target) : std::nullopt) {
      return PackageSpec{*linked, *rel};
    }
  }
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repoAbs));
  for (const std::string& name : packages) {
    std::optional<std::string> target = packageTarget(repoAbs, name);
    if (std::optional<std::string> rel = target ? entryBelow(abs, *target) : std::nullopt) {
      return PackageSpec{name, *rel};
    }
  }
  return Error("could not resolve " + pathSpec + " to a package");
}

Result<PackageSpec> resolvePackageSpec(const std::string& spec) {
  TRY_ASSIGN(std::string repo, repoPath());
  TRY_ASSIGN(std::string repoAbs, absPath(repo));
  const std::string expanded = expandHome(spec);
  if (expanded.find('/') != std::string::npos) return resolvePathSpec(expanded, repoAbs);
  const std::string cleaned = clean(expanded);
  if (cleaned[0] == '.') return resolvePathSpec(cleaned, repoAbs);
  return splitPackageSpec(expanded);
}

Result<std::optional<PackageSpec>> findPackageOfPlace(const std::string& repo,
                                                      const std::string& abs) {
  TRY_ASSIGN(const std::vector<std::string> packages, listPackages(repo));
  for (const std::string& name : packages) {
    std::optional<std::string> target = packageTarget(repo, name);
    std::optional<std::string> rel = target ? entryBelow(abs, *target) : std::nullopt;
    if (rel && lstatPath(join(packageAt(repo, name).files, *rel)).ok()) {
      return std::optional<PackageSpec>(PackageSpec{name, *rel});
    }
  }
  return std::optional<PackageSpec>();
}

Result<Scope> selectPackages(const std::string& repo, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.empty()) return Error("no package \"\"");
  }
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repo));
  if (args.empty()) return Scope{std::move(packages), false};
  TRY_ASSIGN(const std::string repoAbs, absPath(repo));
  Scope scope{{}, true};
  for (const std::string& arg : args) {
    const std::string expanded = expandHome(arg);
    const bool isPath =
        expanded.find('/') != std::string::npos || hasPrefix(arg, "~") || hasPrefix(arg, ".");
    std::string name = arg;
    if (isPath) {
      TRY_ASSIGN(const std::string abs, absPath(expanded));
      name = "";
      if (entryBelow(abs, repoAbs) || packageLinkedFrom(abs, repoAbs)) {
        Result<PackageSpec> spec = resolvePathSpec(abs, repoAbs);
        if (spec.ok()) name = spec->pkgName;
      } else {
        TRY_ASSIGN(const std::optional<PackageSpec> owner, findPackageOfPlace(repoAbs, abs));
        if (owner) name = owner->pkgName;
      }
    }
    if (std::find(packages.begin(), packages.end(), name) == packages.end()) {
      return Error("no package " + quote(arg));
    }
    scope.names.push_back(name);
  }
  std::sort(scope.names.begin(), scope.names.end());
  scope.names.erase(std::unique(scope.names.begin(), scope.names.end()), scope.names.end());
  return scope;
}

Result<std::string> findPackageByTarget(const std::string& repo, const std::string& targetRoot) {
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repo));
  TRY_ASSIGN(std::string absTarget, absPath(expandHome(targetRoot)));
  for (const std::string& name : packages) {
    std::optional<std::string> target = packageTarget(repo, name);
    if (target && isSameEntry(*target, absTarget)) return name;
  }
  return std::string();
}

Result<PackageRoot> findPackageByNearestRoot(const std::string& repo, const std::string& dir) {
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repo));
  TRY_ASSIGN(const std::string absDir, absPath(expandHome(dir)));
  PackageRoot nearest;
  for (const std::string& name : packages) {
    std::optional<std::string> target = packageTarget(repo, name);
    if (!target || !liesWithinEntry(absDir, *target)) continue;
    if (nearest.name.empty() || depthOf(*target) > depthOf(nearest.targetRoot)) {
      nearest = {name, std::move(*target), false};
    } else if (depthOf(*target) == depthOf(nearest.targetRoot)) {
      nearest.shared = true;  // both hold dir at one depth: the same root
    }
  }
  return nearest;
}

}  // namespace drelk
