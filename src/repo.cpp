// Where the repository is, its packages, a package loaded with its target
// root, and the repository of one command with the standing of each package.
#include <cstdlib>

#include "repo.h"

namespace drelk {

// Locates the repository and works out, once per package, whether its script runs, which target
// root it picks and whether it has files to link. Repository::find feeds repoPath and homeDir to
// at; package then builds the paths, has settle run the script and keeps the outcome, which
// loadedPackage turns back into settings or an error. A script that fails is an outcome stored in
// PackageState, while an Error from settle means that something could not be examined.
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

bool TargetRoot::isSame(const TargetRoot& other) const {
  // Identity sees through differing spellings, but needs both roots to stand; with either one
  // absent, only the paths are left to compare.
  if (identity && other.identity) return *identity == *other.identity;
  return isSameEntry(abs, other.abs);
}

Result<TargetRoot> resolveTargetRoot(const std::string& text,
                                     const std::optional<std::string>& home) {
  TargetRoot root;
  root.text = text;
  TRY_ASSIGN(root.abs, absPath(text));
  Result<struct stat> st = lstatPath(root.abs);
  if (!st.ok()) {
    // A root that cannot be examined is still a result: it has no identity, and gone tells absence
    // from other failures.
    root.gone = isGone(st.error());
    return root;
  }
  root.identity = identityOf(*st);
  // Only the home is followed through a link; a root that is any other link keeps the identity of
  // the link itself.
  if (S_ISLNK(st->st_mode) && home && clean(text) == clean(*home)) {
    Result<struct stat> followed = statPath(root.abs);
    if (followed.ok() && S_ISDIR(followed->st_mode)) {
      root.homeThroughLink = true;
      // With the directory's identity in place of the link's, isSame matches this root with one
      // that spells the directory directly.
      root.identity = identityOf(*followed);
    }
  }
  return root;
}

Result<Repository> Repository::find() {
  TRY_ASSIGN(const std::string path, repoPath());
  return at(path, homeDir());
}

Result<Repository> Repository::at(const std::string& path, std::optional<std::string> home) {
  Repository repo;
  repo.path_ = path;
  TRY_ASSIGN(repo.real_, resolvedPath(path));
  repo.home_ = std::move(home);
  return repo;
}

PackageView viewOf(const Repository& repo, const PackageState& state) {
  return {repo, state.pkg.name, state.pkg.files, state.root, state.loaded.cfg};
}

Result<const std::vector<std::string>*> Repository::names() {
  // A failed listing leaves names_ unset, so the next call lists again.
  if (!names_) {
    TRY_ASSIGN(std::vector<std::string> listed, listPackages(path_));
    names_ = std::move(listed);
  }
  return &*names_;
}

namespace {

// Where the package of state stands, its script run where it has one.
Error settle(PackageState& state, const std::optional<std::string>& home) {
  const Package& pkg = state.pkg;
  TRY_ASSIGN(const bool hasScript, existsFollowing(pkg.script));
  if (hasScript) {
    // Taken before the script runs, so that an edit made during the run shows up as a change in
    // scriptUnchanged.
    if (Result<struct stat> st = statPath(pkg.script); st.ok()) state.script = *st;
  }
  // Without a script, what reading one says is kept for the commands that
  // tell it.
  Result<packageConfig> cfg = loadConfig(pkg.script, machineFacts());
  if (!cfg.ok()) {
    state.standing = hasScript ? Standing::scriptError : Standing::noScript;
    state.failure = cfg.error();
    return Error::success();
  }
  state.unknownKeys = cfg->unknownKeys;
  Result<std::string> target = selectTarget(*cfg);
  // Tested ahead of the general failure below, which would otherwise record a switched-off package
  // as scriptError.
  if (target.error().is(errTargetDisabled)) {
    state.standing = Standing::off;
    return Error::success();
  }
  if (!target.ok()) {
    state.standing = Standing::scriptError;
    state.failure = target.error();
    return Error::success();
  }
  // The root is resolved before the next line moves the target text away.
  TRY_ASSIGN(state.root, resolveTargetRoot(*target, home));
  state.loaded = LoadedPackage{std::move(*cfg), std::move(*target)};
  TRY_ASSIGN(const bool hasFiles, existsFollowing(pkg.files));
  // Stands unless a files directory is found. A link to nothing ends here, since existsFollowing
  // follows it; a link that leads somewhere goes on to lstatPath, which sees the link itself.
  state.standing = Standing::noFiles;
  if (!hasFiles) return Error::success();
  TRY_ASSIGN(const struct stat files, lstatPath(pkg.files));
  state.standing = Standing::ready;
  if (S_ISLNK(files.st_mode)) {
    TRY_ASSIGN(state.filesLink, readLink(pkg.files));
    state.standing = Standing::filesLink;
  }
  return Error::success();
}

}  // namespace

Result<const LoadedPackage*> loadedPackage(const PackageState& state) {
  switch (state.standing) {
    case Standing::noScript:
    case Standing::scriptError:
      return state.failure;
    case Standing::off:
      return errTargetDisabled;
    case Standing::noFiles:
    case Standing::filesLink:
    case Standing::ready:
      break;
  }
  return &state.loaded;
}

Result<const PackageState*> Repository::package(const std::string& name) {
  // Entries live on the heap, so the pointers handed out stay good while other packages are added
  // or the Repository is moved.
  std::unique_ptr<Entry>& entry = packages_[name];
  if (!entry) {
    entry = std::make_unique<Entry>();
    entry->state.pkg = packageAt(name);
    // The error is kept with the entry, so asking again repeats it without running settle a second
    // time.
    entry->unexamined = settle(entry->state, home_);
  }
  TRY(entry->unexamined);
  return &entry->state;
}

Result<bool> Repository::scriptUnchanged(const PackageState& state) const {
  Result<struct stat> st = statPath(state.pkg.script);
  // Absence answers the question with false; any other failure leaves it open and is passed on.
  if (!st.ok()) return isGone(st.error()) ? Result<bool>(false) : Result<bool>(st.error());
  return sameContentState(*st, state.script);
}

}  // namespace drelk
