// The plan of apply: the survey of a package's places, the steps it calls for, and the overlay.
#include "ops_plan.h"

#include <algorithm>
#include <unordered_set>

#include "config.h"
#include "ops_copy.h"
#include "ops_replace.h"
#include "ops_stale.h"
#include "ops_walk.h"
#include "path.h"
#include "repo.h"

namespace drelk {

Error conflictNotALink(const std::string& place) {
  return Error("conflict at " + showPath(place) + " (exists and is not a symlink)");
}

Error conflictPointsTo(const std::string& place, const std::string& text) {
  return Error("conflict at " + showPath(place) + " (points to " + showPath(text) + ")");
}

Error conflictNotADirectory(const std::string& place) {
  return Error(showPath(place) + " exists and is not a directory");
}

// ---- The overlay of a dry run ----

std::string Overlay::directoryKey(const std::string& dir) const {
  if (dir == "/" || dir == ".") return dir;
  if (auto it = directoryKeys_.find(dir); it != directoryKeys_.end()) return it->second;
  std::string key = join(directoryKey(dirName(dir)), baseName(dir));
  if (planned_.count(key) == 0) {
    Result<struct stat> st = lstatPath(key);
    Result<std::string> real =
        st.ok() && S_ISLNK(st->st_mode) ? realPath(key) : Result<std::string>(key);
    if (real.ok() && *real != key) {
      followed_.insert(key);
      key = *real;
      st = statPath(key);
    }
    if (st.ok() && S_ISDIR(st->st_mode)) key = firstSpelling(key, *st);
  }
  directoryKeys_.emplace(dir, key);
  return key;
}

std::string Overlay::firstSpelling(const std::string& key, const struct stat& st) const {
  return spellings_.emplace(std::make_pair(st.st_dev, st.st_ino), key).first->second;
}

std::string Overlay::placeKey(const std::string& path) const {
  Result<std::string> abs = absPath(path);
  if (!abs.ok() || *abs == "/") return path;
  return join(directoryKey(dirName(*abs)), baseName(*abs));
}

void Overlay::plan(const std::string& place, Planned planned) {
  const std::string key = placeKey(place);
  if (followed_.count(key) != 0) {
    // The link followed there is planned away: what lies below is looked at anew.
    directoryKeys_.clear();
    followed_.clear();
  }
  planned_[key] = std::move(planned);
}

void Overlay::madeDirectory(const std::string& place) { plan(place, {Kind::directory, ""}); }

void Overlay::madeLink(const std::string& place, const std::string& text) {
  plan(place, {Kind::link, text});
}

void Overlay::movedAside(const std::string& place, const std::string& to) {
  plan(place, {Kind::gone, ""});
  // Whatever it was, it now stands at to: a name taken, and never a directory
  // to plan into.
  plan(to, {Kind::link, "", place});
}

std::optional<Overlay::Planned> Overlay::at(const std::string& path) const {
  if (planned_.empty()) return std::nullopt;
  const std::string key = placeKey(path);
  if (auto it = planned_.find(key); it != planned_.end()) return it->second;
  for (std::string dir = dirName(key); !dir.empty(); dir = dirName(dir)) {
    if (auto it = planned_.find(dir); it != planned_.end()) {
      if (it->second.kind == Kind::directory || it->second.kind == Kind::gone) {
        return Planned{Kind::gone, ""};
      }
      return Planned{Kind::noDirectory, ""};
    }
    if (dir == "/" || dir == ".") break;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, Overlay::Planned>> Overlay::plannedBelow(
    const std::string& dir) const {
  std::vector<std::pair<std::string, Planned>> below;
  Result<std::string> abs = absPath(dir);
  if (planned_.empty() || !abs.ok()) return below;
  const std::string prefix = childPrefix(directoryKey(*abs));
  for (auto it = planned_.lower_bound(prefix); it != planned_.end() && hasPrefix(it->first, prefix);
       ++it) {
    below.emplace_back(it->first.substr(prefix.size()), it->second);
  }
  std::sort(below.begin(), below.end(),
            [](const auto& a, const auto& b) { return walkOrderLess(a.first, b.first); });
  return below;
}

// ---- Surveying a package ----

// A target root inside the files directory would grow inside the walk of
// it: every directory linked is walked again, without end. Inside by its
// text, or by the directories the system finds above it, whatever path
// leads to them; a link at the root itself is in the way, not inside, but
// for the home reached through a link, which is the directory it leads to.
Error refuseTargetInsideFiles(const std::string& filesDir, const TargetRoot& root) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  const std::string& targetAbs = root.abs;
  bool inside = liesWithin(targetAbs, filesAbs);
  if (Result<struct stat> files = statPath(filesAbs); !inside && files.ok()) {
    Result<struct stat> at = lstatPath(targetAbs);
    const bool linkAtRoot = at.ok() && S_ISLNK(at->st_mode) && !root.homeThroughLink;
    inside = liesBelowAny(linkAtRoot ? dirName(targetAbs) : targetAbs, {*files});
  }
  if (inside) {
    return Error("target root " + showPath(root.text) + " lies inside " + showPath(filesDir));
  }
  return Error::success();
}

namespace {

// The permission bits a directory made for the files-tree directory name
// (relative to dirFd, followed) gets: its own, with the owner always able to
// read, search and link into it. A directory that cannot be examined gets
// 0755; the walk reports why it cannot.
mode_t directoryBits(int dirFd, const char* name, const std::string& shown) {
  Result<struct stat> st = statAt(dirFd, name, shown);
  if (!st.ok() || !S_ISDIR(st->st_mode)) return 0755;
  return (st->st_mode & 0777) | S_IRWXU;
}

// A regular file at place: a copy of source (the same bytes and permission
// bits), or modified.
Result<PlaceState> judgeRegularFile(const struct stat& at, const std::string& place,
                                    const std::string& source) {
  TRY_ASSIGN(const bool copy, isCopyOf(at, place, source));
  return copy ? PlaceState::copy : PlaceState::modified;
}

bool danglingAt(const std::string& destination) {
  Result<struct stat> dest = statPath(destination);
  return !dest.ok() && isGone(dest.error());
}

// Whether content, a link's text, is p's source written otherwise, as a
// file system folding case or normalization takes it: the link apply makes.
bool spellsSource(const Place& p, const std::string& content) {
  return isAbs(content) && maySpellOneEntry(content, p.source) && isSameEntry(content, p.source);
}

// The repository and the home, as written and as the system resolves them:
// a place they lie within is their way, and moving it aside would take
// them off their paths.
std::vector<std::string> waysToKeep(const Repository& repository) {
  std::vector<std::string> ways{repository.path()};
  if (const std::optional<std::string>& home = repository.home()) {
    if (Result<std::string> abs = absPath(*home); abs.ok()) ways.push_back(*abs);
  }
  for (size_t i = 0, n = ways.size(); i < n; ++i) {
    if (Result<std::string> real = realPath(ways[i]); real.ok()) ways.push_back(*real);
  }
  return ways;
}

bool holdsAWay(const std::string& place, const std::vector<std::string>& ways) {
  const auto within = [&](const std::string& dir) {
    return std::any_of(ways.begin(), ways.end(),
                       [&](const std::string& way) { return liesWithinEntry(way, dir); });
  };
  Result<std::string> abs = absPath(place);
  if (abs.ok() && within(*abs)) return true;
  Result<std::string> real = realPath(place);
  return real.ok() && within(*real);
}

// What surveying one package needs throughout.
struct Surveyor {
  const SurveyContext& context;
  const PackageView& pkg;
  std::optional<std::vector<std::string>> ways;  // looked up at the first need

  // Whether nothing is at destination, followed, once the steps before
  // are carried out: what they made there is there.
  bool dangles(const std::string& destination) const {
    std::string at = destination;
    // A link made there leads on where its text does, as the system follows it.
    for (int hops = 0; context.overlay != nullptr && hops < 40; ++hops) {
      const std::optional<Overlay::Planned> planned = context.overlay->at(at);
      if (!planned) break;
      if (planned->kind != Overlay::Kind::link || planned->text.empty()) {
        return planned->kind == Overlay::Kind::gone;
      }
      at = linkDestination(at, planned->text);
    }
    return danglingAt(at);
  }

  // Judges a link at p.target holding content.
  void judgeLink(Place& p, std::string content) {
    if (!p.isDir && (content == p.source || spellsSource(p, content))) {
      p.state = PlaceState::linked;
      return;
    }
    const std::string destination = linkDestination(p.target, content);
    const bool dangling = dangles(destination);
    const std::optional<PackageSpec> entry = packageFileOf(pkg.repo.path(), destination);
    const bool intoRepoFile = entry && !entry->relPath.empty();
    const std::string ownEnd = "/" + pkg.name + "/files" + (p.rel == "." ? "" : "/" + p.rel);
    const bool moved =
        dangling && content.size() > ownEnd.size() &&
        content.compare(content.size() - ownEnd.size(), std::string::npos, ownEnd) == 0;
    // A directory's place holding a link is blocked, whatever the link.
    p.state = p.isDir ? PlaceState::blocked : moved ? PlaceState::moved : PlaceState::foreign;
    // A link to p's very entry is replaced however it spells the way there;
    // one through another link is the user's own way there.
    if (dangling) {
      if (moved || intoRepoFile) p.inTheWay = InTheWay::replace;
    } else if (Result<struct stat> source = lstatPath(p.source);
               source.ok() && leadsTo(p.target, content, *source) == Leads::directly) {
      p.inTheWay = InTheWay::replace;
    } else if (intoRepoFile && !p.isDir) {
      p.inTheWay = InTheWay::keep;
    }
    p.linkText = std::move(content);
  }

  // Whether the repository or the home is reached through p's place.
  bool holdsAWayToKeep(const Place& p) {
    if (!S_ISDIR(p.seen.st_mode) && !S_ISLNK(p.seen.st_mode)) return false;
    if (!ways) ways = waysToKeep(pkg.repo);
    return holdsAWay(p.target, *ways);
  }

  // A place the overlay has planned something at.
  void judgePlanned(Place& p, const Overlay::Planned& planned) {
    switch (planned.kind) {
      case Overlay::Kind::gone: p.state = PlaceState::missing; return;
      case Overlay::Kind::directory: p.state = p.isDir ? PlaceState::linked : PlaceState::blocked; return;
      case Overlay::Kind::noDirectory:
        p.state = PlaceState::blocked;
        p.failure = notADirectory("lstat", p.target);
        return;
      case Overlay::Kind::link:
        judgeLink(p, planned.text);
        return;
    }
  }

  // Whether the search found the link of p at its place.
  bool knownLinked(const Place& p) const {
    return context.known != nullptr && context.known->holds(p.target, p.source);
  }

  // Whether p's source, followed (as the steps before leave it: a link
  // planned there leads to its text), is the entry at, found at p's place.
  bool sourceLeadsTo(const Place& p, const struct stat& at) const {
    if (!p.sourceIsLink) return false;
    std::string source = p.source;
    if (context.overlay != nullptr) {
      const std::optional<Overlay::Planned> planned = context.overlay->at(source);
      if (planned && planned->kind == Overlay::Kind::link && isAbs(planned->text)) {
        source = planned->text;
      }
    }
    Result<struct stat> st = statPath(source);
    return st.ok() && sameEntry(*st, at);
  }

  // Examines the place of a file. Reading the link examines it and answers a
  // re-apply in one call; only the unusual answers need a closer look.
  void examineFile(Place& p) {
    if (knownLinked(p)) {
      p.state = PlaceState::linked;
      return;
    }
    std::string content;
    const Error read = readLinkAt(kCurrentDir, p.target.c_str(), content, p.target);
    if (read.ok()) {
      if (content != p.source) {
        if (Result<struct stat> st = lstatPath(p.target); st.ok()) p.seen = *st;
      }
      judgeLink(p, std::move(content));
      return;
    }
    if (isGone(read)) {
      p.state = PlaceState::missing;
      return;
    }
    Result<struct stat> st = lstatPath(p.target);
    if (!st.ok()) {
      p.failure = st.error();
      if (isNotADirectory(st.error())) p.state = PlaceState::blocked;
      return;
    }
    if (!isNotALink(read)) {
      p.failure = read;
      return;
    }
    p.seen = *st;
    if (!S_ISREG(st->st_mode)) {
      p.state = PlaceState::blocked;
      return;
    }
    if (sourceLeadsTo(p, *st)) {
      // The source is a link to this very file (a target root lies in
      // another package's files, and its link there leads back): the link
      // in its place would lead to itself, and the file would be lost.
      p.state = PlaceState::modified;
      p.inTheWay = InTheWay::keep;
      return;
    }
    Result<PlaceState> judged = judgeRegularFile(*st, p.target, p.source);
    if (!judged.ok()) {
      p.failure = judged.error();
      return;
    }
    p.state = *judged;
    if (p.state == PlaceState::copy) p.inTheWay = InTheWay::replace;
  }

  // Whether the link at p's place (below the target root) is a way: it
  // leads to a directory, and one outside the repository, whose places
  // are not the home's to take.
  bool isAWay(const Place& p) const {
    if (p.rel == ".") return false;
    Result<struct stat> followed = statPath(p.target);
    if (!followed.ok() || !S_ISDIR(followed->st_mode)) return false;
    Result<std::string> real = realPath(p.target);
    const std::string& repo = pkg.repo.path();
    if (!real.ok() || liesWithin(*real, repo)) return false;
    Result<std::string> realRepo = realPath(repo);
    return realRepo.ok() && !liesWithin(*real, *realRepo);
  }

  // Examines the place of a directory.
  void examineDir(Place& p) {
    Result<struct stat> st = p.rel == "." ? examineTargetRoot(pkg.root) : lstatPath(p.target);
    if (st.ok()) {
      p.seen = *st;
      if (S_ISDIR(st->st_mode)) {
        p.state = PlaceState::linked;
        return;
      }
      p.state = PlaceState::blocked;
      std::string content;
      if (S_ISLNK(st->st_mode) &&
          readLinkAt(kCurrentDir, p.target.c_str(), content, p.target).ok()) {
        if (isAWay(p)) {
          p.state = PlaceState::linked;
          p.way = true;
          p.linkText = std::move(content);
          return;
        }
        judgeLink(p, std::move(content));
      }
      return;
    }
    if (isGone(st.error())) {
      p.state = PlaceState::missing;
      return;
    }
    p.failure = st.error();
    if (isNotADirectory(st.error())) p.state = PlaceState::blocked;
  }

  void examine(Place& p) {
    if (context.overlay != nullptr) {
      if (std::optional<Overlay::Planned> planned = context.overlay->at(p.target)) {
        judgePlanned(p, *planned);
        return;
      }
    }
    if (p.isDir) {
      examineDir(p);
    } else {
      examineFile(p);
    }
    if (p.failure.ok() && p.state != PlaceState::linked && p.state != PlaceState::missing &&
        (S_ISDIR(p.seen.st_mode) || S_ISREG(p.seen.st_mode)) && isMountPoint(p.target, p.seen)) {
      // Neither a rename nor a swap moves it: it stays in the way.
      p.state = PlaceState::blocked;
      p.inTheWay = InTheWay::keep;
    }
    if (p.inTheWay == InTheWay::backUp && p.failure.ok() && p.state != PlaceState::linked &&
        p.state != PlaceState::missing && holdsAWayToKeep(p)) {
      p.inTheWay = InTheWay::keep;
    }
  }

  // The directories above a missing target root that are missing too,
  // outermost first: apply makes them with 0755. A link that leads nowhere
  // among them is in the way, since mkdir cannot make a directory there:
  // the root is then blocked by it, its conflict naming the link.
  void surveyAbove(Place& root, Survey& survey, const Overlay* overlay) const {
    std::vector<std::string>& missing = survey.parentsToMake;
    // A root written with a last "." or "/" is its own directory's name:
    // that directory is the root to make, not one above it.
    const std::string itself = clean(root.target);
    for (std::string dir = dirName(root.target); dir != "/" && dir != ".";) {
      bool gone;
      if (std::optional<Overlay::Planned> planned =
              overlay != nullptr ? overlay->at(dir) : std::nullopt) {
        gone = planned->kind == Overlay::Kind::gone;
      } else {
        Result<struct stat> st = statPath(dir);
        gone = !st.ok() && isGone(st.error());
        std::string content;
        if (gone && readLinkAt(kCurrentDir, dir.c_str(), content, dir).ok()) {
          missing.clear();
          root.state = PlaceState::blocked;
          root.failure = conflictPointsTo(dir, content);
          root.inTheWay = InTheWay::keep;
          return;
        }
      }
      if (!gone) break;
      if (dir != itself) missing.push_back(dir);
      const std::string up = dirName(dir);
      if (up == dir) break;
      dir = up;
    }
    std::reverse(missing.begin(), missing.end());
  }
};

// The entries of the tree at dir (itself included, as rel), in walk order,
// as they stand in the files tree at source: their places, to be examined,
// with their kinds and the bits of each directory. Ignored entries, and
// what lies below an ignored directory, are left out.
Result<std::vector<Place>> entriesOf(const std::string& dir, const std::string& source,
                                     const std::string& rel, const packageConfig& cfg) {
  std::vector<Place> entries;
  TRY(walk(dir, [&](const WalkEntry& entry) -> Result<WalkStep> {
    Place p;
    if (entry.error != nullptr && entry.rel.empty()) {
      // Nothing to look at: a name taken, by no directory.
      p.rel = rel;
      p.source = source;
      entries.push_back(std::move(p));
      return WalkStep::skip;
    }
    if (entry.error != nullptr) return *entry.error;
    p.rel = entry.rel.empty() ? rel : rel + "/" + std::string(entry.rel);
    const bool isDir = entry.type == EntryType::directory;
    if (!entry.rel.empty() && shouldIgnorePath(p.rel, &cfg)) {
      return isDir ? WalkStep::skip : WalkStep::proceed;
    }
    p.source = entry.rel.empty() ? source : source + "/" + std::string(entry.rel);
    p.isDir = isDir;
    p.sourceIsLink = entry.type == EntryType::symlink;
    if (isDir) p.dirBits = directoryBits(entry.dirFd, entry.name, entry.path);
    entries.push_back(std::move(p));
    return WalkStep::proceed;
  }));
  return entries;
}

// Whether rel, or a directory above it, is ignored.
bool ignoredOnTheWay(const std::string& rel, const packageConfig& cfg) {
  for (std::string at = rel; at != "." && !at.empty(); at = dirName(at)) {
    if (shouldIgnorePath(at, &cfg)) return true;
  }
  return false;
}

// The entries of the files tree as the real run walks it once the steps
// before are carried out: those the walk met, as the steps leave them (a
// link made in place of one, gone where they moved one aside or made a
// directory anew above it), and those the steps made (planned, in walk
// order below filesAbs), all in walk order.
Result<std::vector<Place>> withPlanned(
    std::vector<Place> entries,
    const std::vector<std::pair<std::string, Overlay::Planned>>& planned,
    const std::string& filesAbs, const packageConfig& cfg, const Overlay& overlay) {
  std::vector<Place> merged;
  std::unordered_set<std::string> met;
  for (Place& p : entries) {
    met.insert(p.rel);
    if (std::optional<Overlay::Planned> now = overlay.at(p.source)) {
      if (now->kind == Overlay::Kind::gone || now->kind == Overlay::Kind::noDirectory) continue;
      if (!p.isDir && now->kind == Overlay::Kind::directory) p.dirBits = 0755;
      p.isDir = now->kind == Overlay::Kind::directory;
      p.sourceIsLink = now->kind == Overlay::Kind::link;
    }
    merged.push_back(std::move(p));
  }
  for (const auto& [rel, what] : planned) {
    if (what.kind == Overlay::Kind::gone || met.count(rel) != 0 || ignoredOnTheWay(rel, cfg)) {
      continue;
    }
    if (!what.from.empty()) {
      // A backup's name: what was moved there, as the file system has it now.
      TRY_ASSIGN(std::vector<Place> moved,
                 entriesOf(what.from, childPrefix(filesAbs) + rel, rel, cfg));
      std::move(moved.begin(), moved.end(), std::back_inserter(merged));
      continue;
    }
    Place p;
    p.rel = rel;
    p.source = childPrefix(filesAbs) + rel;
    p.isDir = what.kind == Overlay::Kind::directory;
    p.sourceIsLink = what.kind == Overlay::Kind::link;
    if (p.isDir) p.dirBits = 0755;
    merged.push_back(std::move(p));
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Place& a, const Place& b) { return walkOrderLess(a.rel, b.rel); });
  // What lies below an entry that is no directory now is not walked.
  std::vector<Place> walked;
  std::unordered_set<std::string> dirs{"."};
  for (Place& p : merged) {
    if (dirs.count(dirName(p.rel)) == 0) continue;
    if (p.isDir) dirs.insert(p.rel);
    walked.push_back(std::move(p));
  }
  return walked;
}

}  // namespace

Result<Survey> surveyPackage(const PackageView& pkg, const SurveyContext& context) {
  const std::string& filesDir = pkg.files;
  const std::string& targetRoot = pkg.root.text;
  const packageConfig& cfg = pkg.cfg;
  TRY(refuseTargetInsideFiles(filesDir, pkg.root));
  TRY_ASSIGN(const std::string filesAbs, absPath(filesDir));
  Surveyor surveyor{context, pkg, {}};
  Survey survey;
  survey.repo = pkg.repo.path();
  std::vector<Place>& places = survey.places;
  {
    Place root;
    root.rel = ".";
    root.source = filesAbs;
    root.target = targetRoot;
    root.isDir = true;
    surveyor.examine(root);
    if (targetRoot.empty()) {
      // No directory has that name: making it fails, and nothing below it is made.
      root.state = PlaceState::blocked;
      root.failure = noSuchEntry("mkdir", targetRoot);
    }
    if (root.state != PlaceState::linked) {
      root.dirBits = directoryBits(kCurrentDir, filesDir.c_str(), filesDir);
    }
    if (root.state == PlaceState::missing) surveyor.surveyAbove(root, survey, context.overlay);
    places.push_back(std::move(root));
  }
  // The directory places the walk is inside, innermost last, as indexes,
  // since places grows during the walk.
  std::vector<size_t> open{0};
  // What a place's path starts with: joining the clean names of the walk to
  // it gives the join, and saves cleaning a path per entry.
  const std::string targetPrefix = childPrefix(clean(targetRoot));
  // Adds the place of an entry of the files tree, met in walk order; true
  // when it is a directory apply makes, which needs its bits.
  const auto add = [&](Place p) {
    while (open.size() > 1 && !liesWithin(p.rel, places[open.back()].rel)) open.pop_back();
    const Place& outer = places[open.back()];
    p.target = targetPrefix + p.rel;
    p.outer = open.back();
    if (outer.state == PlaceState::blocked || !outer.failure.ok()) {
      p.state = PlaceState::blocked;
      p.belowBlocked = true;
    } else if (outer.state == PlaceState::missing) {
      p.state = PlaceState::missing;
    } else {
      surveyor.examine(p);
    }
    const bool made = p.isDir && p.state != PlaceState::linked;
    places.push_back(std::move(p));
    if (places.back().isDir) open.push_back(places.size() - 1);
    return made;
  };
  // Entries the packages before make in the files tree (a target root of
  // theirs lies in it) are there when the real run walks it.
  std::vector<std::pair<std::string, Overlay::Planned>> planned;
  if (context.overlay != nullptr) planned = context.overlay->plannedBelow(filesAbs);
  std::vector<Place> entries;  // with planned: the tree's entries, gathered first
  const bool walkedAbsolute = isAbs(filesDir);
  TRY(walk(filesDir, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.rel.empty()) return WalkStep::proceed;  // the files directory itself
    const bool isDir = entry.type == EntryType::directory;
    Place p;
    p.rel = std::string(entry.rel);
    if (shouldIgnorePath(p.rel, &cfg)) return isDir ? WalkStep::skip : WalkStep::proceed;
    if (walkedAbsolute) {
      p.source = entry.path;  // clean and absolute, as the walk joins it
    } else {
      TRY_ASSIGN(p.source, absPath(entry.path));
    }
    p.isDir = isDir;
    p.sourceIsLink = entry.type == EntryType::symlink;
    if (!planned.empty()) {
      if (isDir) p.dirBits = directoryBits(entry.dirFd, entry.name, entry.path);
      entries.push_back(std::move(p));
      return WalkStep::proceed;
    }
    // A directory apply makes, or makes anew after a backup.
    if (add(std::move(p))) {
      places.back().dirBits = directoryBits(entry.dirFd, entry.name, entry.path);
    }
    return WalkStep::proceed;
  }));
  if (!planned.empty()) {
    TRY_ASSIGN(std::vector<Place> walked,
               withPlanned(std::move(entries), planned, filesAbs, cfg, *context.overlay));
    for (Place& p : walked) add(std::move(p));
  }
  return survey;
}

bool Overlay::empty() const { return planned_.empty(); }

Error danglingOnTheWay(const std::string& missing) {
  for (std::string dir = dirName(missing); dir != "/" && dir != "."; dir = dirName(dir)) {
    Result<struct stat> st = statPath(dir);
    if (st.ok() || !isGone(st.error())) return Error::success();
    std::string content;
    if (readLinkAt(kCurrentDir, dir.c_str(), content, dir).ok()) {
      return conflictPointsTo(dir, content);
    }
  }
  return Error::success();
}

Error conflictAt(const Place& p) {
  if (!p.failure.ok()) return p.failure;
  if (p.isDir && p.rel != "." && !p.linkText.empty()) {
    return Error(showPath(p.target) + " is a link to " + showPath(p.linkText) +
                 ", not a directory");
  }
  if (p.isDir) return conflictNotADirectory(p.target);
  if (p.state == PlaceState::foreign || p.state == PlaceState::moved) {
    return conflictPointsTo(p.target, p.linkText);
  }
  return conflictNotALink(p.target);
}

// ---- The steps ----

bool PackagePlaces::has(const std::string& path) {
  if (names_.empty()) {
    for (const Place& p : survey_.places) names_.insert(p.target);
  }
  return names_.count(path) != 0;
}

namespace {

// The first backup name of place that is free, as far as the file system
// and the overlay tell. A name that cannot be examined is taken as free:
// the rename to it fails alike, and ends apply there.
std::string freeBackupName(const std::string& place, PackagePlaces& places,
                           const Overlay* overlay) {
  for (unsigned n = 0;; ++n) {
    const std::string name = backupCandidate(place, n);
    if (places.has(name)) continue;
    if (overlay != nullptr) {
      if (std::optional<Overlay::Planned> planned = overlay->at(name)) {
        // Gone, or below no directory, where a rename would fail alike.
        if (planned->kind == Overlay::Kind::gone || planned->kind == Overlay::Kind::noDirectory) {
          return name;
        }
        continue;
      }
    }
    if (!lstatPath(name).ok()) return name;
  }
}

}  // namespace

std::vector<Step> planSteps(const Survey& survey, Conflicts conflicts, const Overlay* overlay) {
  std::vector<Step> steps;
  PackagePlaces names(survey);
  // Directory places that the steps make anew, empty, after a backup.
  std::vector<char> madeAnew(survey.places.size(), 0);
  for (size_t i = 0; i < survey.places.size(); ++i) {
    const Place& p = survey.places[i];
    const Step::Act make = p.isDir ? Step::Act::makeDirectory : Step::Act::makeLink;
    if (p.belowBlocked) {
      // Inside a directory made anew, the place is empty; inside one that
      // stays in the way, nothing is done.
      if (madeAnew[p.outer]) {
        steps.push_back({make, i, ""});
        madeAnew[i] = p.isDir;
      }
      continue;
    }
    if (!p.failure.ok()) {
      // A place that cannot be examined is no conflict to move aside.
      steps.push_back({Step::Act::conflict, i, ""});
      continue;
    }
    if (p.state == PlaceState::linked) continue;
    if (p.state == PlaceState::missing) {
      steps.push_back({make, i, ""});
      continue;
    }
    if (conflicts == Conflicts::stop || p.inTheWay == InTheWay::keep) {
      steps.push_back({Step::Act::conflict, i, ""});
      continue;
    }
    madeAnew[i] = p.isDir;
    if (p.inTheWay == InTheWay::replace) {
      steps.push_back({Step::Act::relink, i, ""});
      continue;
    }
    const Step::Act act = p.isDir ? Step::Act::backUpAndMakeDirectory : Step::Act::backUpAndLink;
    steps.push_back({act, i, freeBackupName(p.target, names, overlay)});
  }
  return steps;
}

void noteSteps(Overlay& overlay, const Survey& survey, const std::vector<Step>& steps) {
  for (const std::string& dir : survey.parentsToMake) overlay.madeDirectory(dir);
  for (const Step& step : steps) {
    const Place& p = survey.places[step.place];
    switch (step.act) {
      case Step::Act::conflict: break;
      case Step::Act::backUpAndMakeDirectory:
        overlay.movedAside(p.target, step.backupName);
        overlay.madeDirectory(p.target);
        break;
      case Step::Act::backUpAndLink:
        overlay.movedAside(p.target, step.backupName);
        overlay.madeLink(p.target, p.source);
        break;
      case Step::Act::makeDirectory: overlay.madeDirectory(p.target); break;
      case Step::Act::makeLink:
        overlay.madeLink(p.target, p.source);
        break;
      case Step::Act::relink:
        // A directory made in place of a link is empty, as one made anew.
        if (p.isDir) {
          overlay.madeDirectory(p.target);
        } else {
          overlay.madeLink(p.target, p.source);
        }
        break;
    }
  }
}

}  // namespace drelk
