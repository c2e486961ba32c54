#include "path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "config.h"

namespace drelk {

// ---- Lexical operations ----

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string both(a);
  both += '/';
  both += b;
  return clean(both);
}

std::string join(const std::vector<std::string>& elements) {
  std::string joined;
  for (const std::string& e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : clean(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool hasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool liesWithin(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.size() > dir.size() && hasPrefix(path, dir) && path[dir.size()] == '/');
}

bool leavesBase(std::string_view rel) { return rel == ".." || hasPrefix(rel, "../"); }

Result<std::string> currentDir() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return Error::fromErrno("stat", ".", errno);
  // $PWD keeps the user's spelling of the directory, links included.
  const char* pwd = std::getenv("PWD");
  struct stat st;
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev &&
      st.st_ino == dot.st_ino) {
    return std::string(pwd);
  }
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Error::fromErrno("getcwd", ".", errno);
  return std::string(cwd.get());
}

Result<std::string> absPath(std::string_view path) {
  if (isAbs(path)) return clean(path);
  TRY_ASSIGN(std::string cwd, currentDir());
  return join(cwd, path);
}

Result<std::string> resolvedPath(const std::string& path) {
  std::string head = clean(path);
  std::string tail;
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(head.c_str(), nullptr), &std::free);
    if (real) return join(real.get(), tail);
    const int err = errno;
    // A missing element, or one that is no directory, ends what can be resolved.
    const bool missing = err == ENOENT || err == ENOTDIR;
    const std::string parent = dirName(head);
    if (!missing || parent == head) return Error::fromErrno("realpath", head, err);
    tail = join(baseName(head), tail);
    head = parent;
  }
}

Result<std::string> relPath(std::string_view basePath, std::string_view targetPath) {
  std::string base = clean(basePath);
  const std::string target = clean(targetPath);
  if (target == base) return std::string(".");
  if (base == ".") base.clear();
  if (isAbs(base) != isAbs(target)) {
    return Error("can't make " + std::string(targetPath) + " relative to " + std::string(basePath));
  }
  // Walk both paths element by element while they agree.
  const size_t bl = base.size(), tl = target.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    if (target.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.compare(b0, bi - b0, "..") == 0) {
    return Error("can't make " + std::string(targetPath) + " relative to " + std::string(basePath));
  }
  if (b0 == bl) return target.substr(t0);
  std::string up = "..";
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') up += "/..";
  }
  if (t0 != tl) up += "/" + target.substr(t0);
  return clean(up);  // a target of "." leaves a "." element behind
}

// ---- Home shorthand ----

std::optional<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

std::string expandHome(const std::string& path) {
  std::optional<std::string> home = homeDir();
  if (!home) return path;
  if (path == "~") return *home;
  if (hasPrefix(path, "~/")) return join(*home, path.substr(2));
  return path;
}

std::string compressHome(const std::string& path) {
  std::optional<std::string> home = homeDir();
  if (!home) return path;
  const std::string p = clean(path);
  const std::string h = clean(*home);
  if (p == h) return "~";
  if (hasPrefix(p, h + "/")) return join("~", p.substr(h.size() + 1));
  return path;
}

// ---- Repository ----

Result<std::string> repoPath() {
  const char* env = std::getenv("DRELK_REPO");
  std::string repo = (env != nullptr && *env != '\0') ? env : "~/.dotfiles";
  return absPath(expandHome(repo));
}

Result<std::vector<std::string>> listPackages(const std::string& repo) {
  Fd fd(::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open", repo, errno);
  std::vector<DirEntry> entries;
  TRY(listDirectory(std::move(fd), repo, ListKinds::directoriesAndLinks, entries));
  std::vector<std::string> names;
  for (DirEntry& e : entries) {
    // Hidden entries are no packages.
    if (e.type == EntryType::directory && e.name[0] != '.') names.push_back(std::move(e.name));
  }
  return names;
}

Package packageAt(const std::string& repo, const std::string& name) {
  std::string dir = join(repo, name);
  return {name, dir, join(dir, "config.lua"), join(dir, "files")};
}

Result<LoadedPackage> loadPackage(const Package& pkg) {
  TRY_ASSIGN(packageConfig cfg, loadConfig(pkg.script));
  TRY_ASSIGN(std::string targetRoot, selectTarget(cfg));
  return LoadedPackage{std::move(cfg), std::move(targetRoot)};
}

Result<LoadedPackage> loadPackageAbsolute(const Package& pkg) {
  TRY_ASSIGN(LoadedPackage loaded, loadPackage(pkg));
  TRY_ASSIGN(loaded.targetRoot, absPath(loaded.targetRoot));
  return loaded;
}

// ---- Package specs ----

Result<PackageSpec> splitPackageSpec(const std::string& spec) {
  PackageSpec out;
  size_t colon = spec.find(':');
  out.pkgName = spec.substr(0, colon);
  if (colon != std::string::npos) out.relPath = spec.substr(colon + 1);
  if (out.pkgName.empty()) return Error("invalid package");
  return out;
}

std::optional<PackageSpec> packageFileOf(const std::string& repo, const std::string& abs) {
  if (abs == repo || !liesWithin(abs, repo)) return std::nullopt;
  const size_t nameStart = repo.size() + 1;
  const size_t nameEnd = abs.find('/', nameStart);
  if (nameEnd == std::string::npos) return std::nullopt;
  constexpr std::string_view kFiles = "files";
  const std::string_view rest = std::string_view(abs).substr(nameEnd + 1);
  if (!liesWithin(rest, kFiles)) return std::nullopt;
  const std::string_view rel = rest == kFiles ? "" : rest.substr(kFiles.size() + 1);
  return PackageSpec{abs.substr(nameStart, nameEnd - nameStart), std::string(rel)};
}

namespace {

// The absolute target root a package uses on this platform, or none when its
// script fails or it has no usable target here.
std::optional<std::string> packageTarget(const std::string& repo, const std::string& name) {
  Result<LoadedPackage> loaded = loadPackageAbsolute(packageAt(repo, name));
  if (!loaded.ok()) return std::nullopt;
  return loaded->targetRoot;
}

}  // namespace

Result<PackageSpec> resolvePathSpec(const std::string& pathSpec, const std::string& repoAbs) {
  TRY_ASSIGN(std::string abs, absPath(pathSpec));
  if (liesWithin(abs, repoAbs)) {
    if (std::optional<PackageSpec> entry = packageFileOf(repoAbs, abs)) return *entry;
    // Elsewhere in a package's directory: the package, and the path below it.
    TRY_ASSIGN(std::string rel, relPath(repoAbs, abs));
    const size_t slash = rel.find('/');
    if (slash == std::string::npos) return PackageSpec{rel, ""};
    return PackageSpec{rel.substr(0, slash), rel.substr(slash + 1)};
  }
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repoAbs));
  for (const std::string& name : packages) {
    std::optional<std::string> target = packageTarget(repoAbs, name);
    if (!target || !liesWithin(abs, *target)) continue;
    TRY_ASSIGN(std::string rel, relPath(*target, abs));
    return PackageSpec{name, rel};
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

Result<std::string> findPackageByTarget(const std::string& repo, const std::string& targetRoot) {
  TRY_ASSIGN(std::vector<std::string> packages, listPackages(repo));
  TRY_ASSIGN(std::string absTarget, absPath(expandHome(targetRoot)));
  for (const std::string& name : packages) {
    std::optional<std::string> target = packageTarget(repo, name);
    if (target && *target == absTarget) return name;
  }
  return std::string();
}

}  // namespace drelk
