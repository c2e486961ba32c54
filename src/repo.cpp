// Where the repository is, its packages, and a package loaded with its target root.
#include <cstdlib>

#include "repo.h"

namespace drelk {

Result<std::string> repoPath() {
  const char* env = std::getenv("DRELK_REPO");
  std::string repo = (env != nullptr && *env != '\0') ? env : "~/.dotfiles";
  return absPath(expandHome(repo));
}

Result<std::vector<std::string>> listPackages(const std::string& repo) {
  TRY_ASSIGN(Fd fd, openDirectory(repo));
  std::vector<DirEntry> entries;
  TRY(listDirectory(std::move(fd), repo, ListKinds::directoriesAndLinks, entries));
  std::vector<std::string> names;
  for (DirEntry& e : entries) {
    // Hidden entries are no packages.
    if (e.type == EntryType::directory && e.name[0] != '.') names.push_back(std::move(e.name));
  }
  return names;
}

Error checkPackageName(const std::string& name) {
  const std::string invalid = "invalid package name " + quote(name) + ": ";
  if (name.find('/') != std::string::npos) return Error(invalid + "a name cannot hold \"/\"");
  if (!name.empty() && name[0] == '.')
    return Error(invalid + "names beginning with \".\" are not packages");
  return Error::success();
}

Package packageAt(const std::string& repo, const std::string& name) {
  std::string dir = join(repo, name);
  return {name, dir, join(dir, "config.lua"), join(dir, "files")};
}

Result<LoadedPackage> loadPackage(const Package& pkg) {
  TRY_ASSIGN(packageConfig cfg, loadConfig(pkg.script, machineFacts()));
  TRY_ASSIGN(std::string targetRoot, selectTarget(cfg));
  return LoadedPackage{std::move(cfg), std::move(targetRoot)};
}

Result<LoadedPackage> loadPackageAbsolute(const Package& pkg) {
  TRY_ASSIGN(LoadedPackage loaded, loadPackage(pkg));
  TRY_ASSIGN(loaded.targetRoot, absPath(loaded.targetRoot));
  return loaded;
}

}  // namespace drelk
