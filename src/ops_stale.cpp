// The rules of the stale-link search, the staleness test, and prune.
#include "ops_stale.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "ops_walk.h"
#include "path.h"
#include "repo.h"
#include "util_pool.h"

namespace drelk {

bool ownsLink(const std::string& filesAbs, const std::string& destination) {
  return liesWithinEntry(destination, filesAbs);
}

bool liesBelowAny(const std::string& dir, const std::vector<struct stat>& dirs,
                  const Judge& judge) {
  if (dirs.empty()) return false;
  const auto isOneOrBelow = [&](const struct stat& st) -> std::optional<bool> {
    for (const struct stat& d : dirs) {
      if (sameEntry(d, st)) return true;
    }
    return judge ? judge(st) : std::nullopt;
  };
  for (std::string at = dir;; at = dirName(at)) {
    Result<bool> found = climbDirectories(at, isOneOrBelow);
    if (found.ok()) return *found;
    if (!isGone(found.error()) || dirName(at) == at) return false;
  }
}

// What the guard has found out, for the rest of the command: the files
// directories, and the directories already climbed from, by identity, with
// whether they lie in one, so that the stale links of one directory, or of
// directories side by side, cost a climb only once.
struct RepoFiles::Looked {
  std::once_flag once;
  std::vector<struct stat> dirs;

  // Whether the directory st lies in a files directory, where known.
  std::optional<bool> known(const struct stat& st) EXCLUDES(mu) {
    MutexLock lock(mu);
    auto it = climbed.find({st.st_dev, st.st_ino});
    if (it == climbed.end()) return std::nullopt;
    return it->second;
  }
  void note(const std::vector<struct stat>& passed, bool held) EXCLUDES(mu) {
    MutexLock lock(mu);
    for (const struct stat& st : passed) climbed[{st.st_dev, st.st_ino}] = held;
  }

 private:
  Mutex mu;
  std::map<std::pair<dev_t, ino_t>, bool> climbed GUARDED_BY(mu);
};

RepoFiles::RepoFiles(std::string repoAbs)
    : repo_(std::move(repoAbs)), looked_(std::make_unique<Looked>()) {}
RepoFiles::~RepoFiles() = default;

const std::vector<struct stat>& RepoFiles::filesDirs() const {
  std::call_once(looked_->once, [this] {
    // A repository that cannot be listed has no files directories to find
    // by another path; its paths still count.
    Result<std::vector<std::string>> names = listPackages(repo_);
    if (!names.ok()) return;
    for (const std::string& name : *names) {
      Result<struct stat> st = statPath(packageAt(repo_, name).files);
      if (st.ok() && S_ISDIR(st->st_mode)) looked_->dirs.push_back(*st);
    }
  });
  return looked_->dirs;
}

bool RepoFiles::holds(const std::string& path) const {
  Result<std::string> abs = absPath(path);
  if (!abs.ok()) return false;
  if (packageFileOf(repo_, *abs)) return true;
  const std::vector<struct stat>& dirs = filesDirs();
  if (dirs.empty()) return false;
  const std::string dir = dirName(*abs);
  // The link's directory climbed from before answers at once.
  if (Result<struct stat> st = statPath(dir); st.ok()) {
    if (const std::optional<bool> known = looked_->known(*st)) return *known;
  }
  std::vector<struct stat> passed;
  const bool held = liesBelowAny(dir, dirs, [&](const struct stat& st) {
    const std::optional<bool> known = looked_->known(st);
    if (!known) passed.push_back(st);
    return known;
  });
  looked_->note(passed, held);
  return held;
}

bool isStaleLink(const std::string& path, const std::string& destination,
                 const RepoFiles& repoFiles) {
  std::string content;
  const EntryAt place(path);
  if (!readLinkAt(place.dirFd, place.name.c_str(), content, path).ok()) return false;
  if (linkDestination(path, content) != destination) return false;
  // Only a missing destination is stale; any other failure leaves it be.
  Result<struct stat> dest = statPath(destination);
  if (dest.ok() || !isGone(dest.error())) return false;
  // A destination that is there but leads nowhere (a package entry linking
  // to what another program installs later) is the link apply makes: taking
  // it for stale would undo apply's work on every run.
  if (lstatPath(destination).ok()) return false;
  // A link inside a package's files directory is one of that package's
  // files, whatever it points at: pruning it would delete part of the
  // repository, which lies below a target root whenever ~/.dotfiles does.
  return !repoFiles.holds(path);
}

// ---- The rules of the search ----

namespace {

// Below the target root, what the search passes over with a failure: an
// entry that vanished while the search was under way, or a directory that
// became something else meanwhile (a file now stands where it was listed,
// at it or on the way to it); and one that the system refuses to show for
// lack of permission (a directory it will not open or read, an entry of a
// directory it will not search).
bool passedOverBelow(const Error& failure, const std::string& path, const std::string& root) {
  return (isGone(failure) || isNotADirectory(failure) || isRefused(failure)) && path != root;
}

// passedOverBelow for the examination of an entry. Only the search
// permission of its directory governs that: refused in the root itself, it
// is the root that cannot be searched, and that fails the search.
bool passedOverInside(const Error& failure, const std::string& path, const std::string& root) {
  if (!passedOverBelow(failure, path, root)) return false;
  return !isRefused(failure) || dirName(path) != clean(root);
}

}  // namespace

Result<LinkSeen> examineLink(int dirFd, const char* name, const std::string& path,
                             const std::string& root, std::string& out) {
  // Reading the link examines the entry too; only its unusual failures need
  // the lstat that names them as an examination would.
  const Error read = readLinkAt(dirFd, name, out, path);
  if (read.ok()) return LinkSeen::kept;
  if (isNotALink(read) || passedOverInside(read, path, root)) return LinkSeen::passedOver;
  Result<struct stat> st = lstatAt(dirFd, name, path);
  if (!st.ok()) {
    if (passedOverInside(st.error(), path, root)) return LinkSeen::passedOver;
    return st.error();
  }
  if (S_ISLNK(st->st_mode)) return read;
  return LinkSeen::passedOver;  // no longer a link
}

Result<WalkStep> judgeListingFailure(const Error& failure, const std::string& path,
                                     const std::string& root) {
  if (passedOverBelow(failure, path, root)) return WalkStep::skip;
  return failure;
}

bool keepLinkWithin(std::vector<TargetLinks::Link>& links, const std::string& path,
                    const std::string& content, const std::string& within) {
  std::string destination = linkDestination(path, content);
  if (!liesWithinEntry(destination, within)) return false;
  const bool verbatim = destination == content;
  links.push_back({path, std::move(destination), verbatim});
  return true;
}

Result<struct stat> examineTargetRoot(const TargetRoot& root) {
  const std::string& path = root.text;
  TRY_ASSIGN(const struct stat st, lstatPath(path));
  if (!S_ISLNK(st.st_mode) || !root.homeThroughLink) return st;
  Result<struct stat> followed = statPath(path);
  if (followed.ok() && S_ISDIR(followed->st_mode)) return followed;
  return st;
}

Result<SearchRoot> enterSearchRoot(const TargetRoot& target, std::string& content) {
  const std::string& root = target.text;
  TRY_ASSIGN(const struct stat st, examineTargetRoot(target));
  SearchRoot at;
  if (S_ISLNK(st.st_mode)) {
    TRY_ASSIGN(const LinkSeen seen, examineLink(kCurrentDir, root.c_str(), root, root, content));
    at.link = seen == LinkSeen::kept;
    return at;
  }
  if (!S_ISDIR(st.st_mode)) return at;
  // Only a home reached through a link is opened through it.
  TRY_ASSIGN(const Fd listable,
             target.homeThroughLink ? openDirectory(root) : openDirectoryNoFollow(root));
  // Listing a directory takes leave to read it, examining its entries leave
  // to search it: opening it again through itself asks for both.
  TRY_ASSIGN(at.dir, openDirBelow(listable.get(), ".", root));
  return at;
}

TargetLinks walkTargetLinks(const TargetRoot& target, const std::string& keepWithin) {
  const std::string& targetRoot = target.text;
  TargetLinks out;
  out.within = keepWithin;
  std::string content;
  Result<SearchRoot> root = enterSearchRoot(target, content);
  if (!root.ok()) {
    out.error = root.error();
    return out;
  }
  if (root->link) (void)keepLinkWithin(out.links, targetRoot, content, keepWithin);
  if (!root->dir.valid()) return out;
  const auto search = [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return judgeListingFailure(*entry.error, entry.path, targetRoot);
    // The listing's kind is trusted: only links need a closer look.
    if (entry.type != EntryType::symlink) return WalkStep::proceed;
    TRY_ASSIGN(LinkSeen seen,
               examineLink(entry.dirFd, entry.name, entry.path, targetRoot, content));
    if (seen == LinkSeen::kept) (void)keepLinkWithin(out.links, entry.path, content, keepWithin);
    return WalkStep::proceed;
  };
  out.error = walkBelow(targetRoot, std::move(root->dir), search);
  return out;
}

KnownLinks::KnownLinks(const TargetLinks& found) {
  byPlace_.reserve(found.links.size());
  for (const TargetLinks::Link& link : found.links) byPlace_.emplace(link.path, &link);
}

bool KnownLinks::holds(const std::string& place, const std::string& text) const {
  auto it = byPlace_.find(place);
  return it != byPlace_.end() && it->second->verbatim && it->second->destination == text;
}

// ---- Orphans ----

namespace {

// Whether the link at path is one of planned by another spelling: a place
// below a way (a link to a directory on the way to it) is met by the walk
// again below the directory the way leads to, as the same entry.
bool isPlannedOtherwise(const std::string& path,
                        const std::unordered_set<std::string_view>& planned) {
  const Result<struct stat> at = lstatPath(path);
  if (!at.ok()) return false;
  const std::string name = "/" + baseName(path);
  for (const std::string_view place : planned) {
    if (place.size() < name.size() || place.substr(place.size() - name.size()) != name) continue;
    const Result<struct stat> st = lstatPath(std::string(place));
    if (st.ok() && st->st_dev == at->st_dev && st->st_ino == at->st_ino) return true;
  }
  return false;
}

}  // namespace

bool isOrphanLink(const TargetLinks::Link& link,
                  const std::unordered_set<std::string_view>& planned, const std::string& repo) {
  if (planned.count(link.path) != 0 || isPlannedOtherwise(link.path, planned)) return false;
  Result<std::string> abs = absPath(link.path);
  if (abs.ok() && packageFileOf(repo, *abs)) return false;
  return lstatPath(link.destination).ok();
}

std::vector<const TargetRoot*> eachRootOnce(const std::vector<const TargetRoot*>& roots) {
  std::vector<const TargetRoot*> once;
  for (const TargetRoot* root : roots) {
    auto same = std::find_if(once.begin(), once.end(),
                             [&](const TargetRoot* kept) { return kept->isSame(*root); });
    if (same == once.end()) {
      once.push_back(root);
    } else if (!isAbs((*same)->text) && isAbs(root->text)) {
      *same = root;
    }
  }
  return once;
}

Result<bool> removeLinkLeadingTo(const std::string& path, const std::string& destination) {
  std::string content;
  const EntryAt place(path);
  if (!readLinkAt(place.dirFd, place.name.c_str(), content, path).ok() ||
      linkDestination(path, content) != destination) {
    return false;
  }
  if (!place.holder.valid()) {
    TRY(removeEntry(path));
  } else {
    TRY(removeEntryAt(place.dirFd, place.name.c_str(), path));
  }
  return true;
}

// ---- Pruning ----

// Time passes between the search and the removal (a question may wait for
// as long as the user takes): whatever stands at the place now and is not a
// stale link is the user's, and stays.
Result<bool> pruneLink(const std::string& path, const RepoFiles& repoFiles) {
  std::string content;
  const EntryAt place(path);
  const bool stale = readLinkAt(place.dirFd, place.name.c_str(), content, path).ok() &&
                     isStaleLink(path, linkDestination(path, content), repoFiles);
  if (!stale && lstatAt(place.dirFd, place.name.c_str(), path).ok()) return false;
  if (!place.holder.valid()) {
    TRY(removeEntry(path));
  } else {
    TRY(removeEntryAt(place.dirFd, place.name.c_str(), path));
  }
  return true;
}

}  // namespace drelk
