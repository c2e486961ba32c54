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

// The target root a package of repo uses on this platform, resolved; none
// when its script fails or it has no usable target here.
const TargetRoot* packageTarget(Repository& repo, const std::string& name) {
  Result<const PackageState*> state = repo.package(name);
  if (!state.ok()) return nullptr;
  const Standing standing = (*state)->standing;
  if (standing == Standing::noScript || standing == Standing::scriptError ||
      standing == Standing::off) {
    return nullptr;
  }
  return &(*state)->root;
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

// abs relative to root, as abs spells it, where root holds it; none
// otherwise.
std::optional<std::string> belowRoot(const std::string& abs, const TargetRoot* root) {
  return root != nullptr ? entryBelow(abs, root->abs) : std::nullopt;
}

// The directories holding dir, dir itself first, each resolved as a target
// root, for a root however it is spelled.
std::vector<TargetRoot> rootsHolding(const std::string& dir,
                                     const std::optional<std::string>& home) {
  std::vector<TargetRoot> roots;
  for (std::string d = dir;; d = dirName(d)) {
    if (Result<TargetRoot> root = resolveTargetRoot(d, home); root.ok()) roots.push_back(*root);
    if (d == "/" || d == ".") break;
  }
  return roots;
}

}  // namespace

Result<PackageSpec> resolvePathSpec(Repository& repo, const std::string& pathSpec) {
  const std::string& repoAbs = repo.path();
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
    if (std::optional<std::string> rel = belowRoot(abs, packageTarget(repo, *linked))) {
      return PackageSpec{*linked, *rel};
    }
  }
  TRY_ASSIGN(const std::vector<std::string>* packages, repo.names());
  for (const std::string& name : *packages) {
    if (std::optional<std::string> rel = belowRoot(abs, packageTarget(repo, name))) {
      return PackageSpec{name, *rel};
    }
  }
  return Error("could not resolve " + pathSpec + " to a package");
}

Result<PackageSpec> resolvePackageSpec(Repository& repo, const std::string& spec) {
  const std::string expanded = expandHome(spec);
  if (expanded.find('/') != std::string::npos) return resolvePathSpec(repo, expanded);
  const std::string cleaned = clean(expanded);
  if (cleaned[0] == '.') return resolvePathSpec(repo, cleaned);
  return splitPackageSpec(expanded);
}

Result<std::optional<PackageSpec>> findPackageOfPlace(Repository& repo, const std::string& abs) {
  TRY_ASSIGN(const std::vector<std::string>* packages, repo.names());
  for (const std::string& name : *packages) {
    std::optional<std::string> rel = belowRoot(abs, packageTarget(repo, name));
    if (rel && lstatPath(join(repo.packageAt(name).files, *rel)).ok()) {
      return std::optional<PackageSpec>(PackageSpec{name, *rel});
    }
  }
  return std::optional<PackageSpec>();
}

Result<Scope> selectPackages(Repository& repo, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.empty()) return Error("no package \"\"");
  }
  TRY_ASSIGN(const std::vector<std::string>* listed, repo.names());
  const std::vector<std::string>& packages = *listed;
  if (args.empty()) return Scope{packages, false};
  const std::string& repoAbs = repo.path();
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
        Result<PackageSpec> spec = resolvePathSpec(repo, abs);
        if (spec.ok()) name = spec->pkgName;
      } else {
        TRY_ASSIGN(const std::optional<PackageSpec> owner, findPackageOfPlace(repo, abs));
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

Result<std::string> findPackageByTarget(Repository& repo, const std::string& targetRoot) {
  TRY_ASSIGN(const std::vector<std::string>* packages, repo.names());
  TRY_ASSIGN(const TargetRoot wanted, resolveTargetRoot(expandHome(targetRoot), repo.home()));
  for (const std::string& name : *packages) {
    const TargetRoot* target = packageTarget(repo, name);
    if (target != nullptr && target->isSame(wanted)) return name;
  }
  return std::string();
}

Result<PackageRoot> findPackageByNearestRoot(Repository& repo, const std::string& dir) {
  TRY_ASSIGN(const std::vector<std::string>* packages, repo.names());
  TRY_ASSIGN(const std::string absDir, absPath(expandHome(dir)));
  const std::vector<TargetRoot> holding = rootsHolding(absDir, repo.home());
  PackageRoot nearest;
  size_t nearestAt = holding.size();  // into holding: the smaller the nearer
  for (const std::string& name : *packages) {
    const TargetRoot* target = packageTarget(repo, name);
    if (target == nullptr) continue;
    const auto at = std::find_if(holding.begin(), holding.end(),
                                 [&](const TargetRoot& r) { return target->isSame(r); });
    const size_t index = static_cast<size_t>(at - holding.begin());
    if (index < nearestAt) {
      nearest = {name, at->abs, false};
      nearestAt = index;
    } else if (index == nearestAt && index < holding.size()) {
      nearest.shared = true;  // both hold dir at one depth: the same root
    }
  }
  return nearest;
}

}  // namespace drelk
