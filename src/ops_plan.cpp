#include <algorithm>

#include "config.h"
#include "ops.h"
#include "ops_internal.h"
#include "path.h"

namespace drelk {

// ---- The overlay of a dry run ----

void Overlay::madeDirectory(const std::string& place) { planned_[place] = {Kind::directory, ""}; }

void Overlay::madeLink(const std::string& place, const std::string& text) {
  planned_[place] = {Kind::link, text};
}

void Overlay::movedAside(const std::string& place, const std::string& to) {
  planned_[place] = {Kind::gone, ""};
  // Whatever it was, it now stands at to: a name taken, and never a directory
  // to plan into.
  planned_[to] = {Kind::link, ""};
}

std::optional<Overlay::Planned> Overlay::at(const std::string& path) const {
  if (planned_.empty()) return std::nullopt;
  if (auto it = planned_.find(path); it != planned_.end()) return it->second;
  for (std::string dir = dirName(path); !dir.empty(); dir = dirName(dir)) {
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

// ---- Surveying a package ----

namespace {

// A target root inside the files directory would grow inside the walk of
// it: every directory linked is walked again, without end. Inside by its
// text, or by the directories the system finds above it, whatever path
// leads to them; a link at the root itself is in the way, not inside.
Error refuseTargetInsideFiles(const std::string& filesDir, const std::string& targetRoot) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  TRY_ASSIGN(std::string targetAbs, absPath(targetRoot));
  bool inside = liesWithin(targetAbs, filesAbs);
  if (Result<struct stat> files = statPath(filesAbs); !inside && files.ok()) {
    Result<struct stat> root = examineTargetRoot(targetAbs);
    const bool linkAtRoot = root.ok() && S_ISLNK(root->st_mode);
    inside = liesBelowAny(linkAtRoot ? dirName(targetAbs) : targetAbs, {*files});
  }
  if (inside) {
    return Error("target root " + showPath(targetRoot) + " lies inside " + showPath(filesDir));
  }
  return Error::success();
}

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

// What surveying one package needs throughout.
struct Surveyor {
  const SurveyContext& context;
  std::string pkgName;
  std::string repo;

  // Judges a link at p.target holding content.
  void judgeLink(Place& p, std::string content) {
    if (content == p.source) {
      p.state = PlaceState::linked;
      return;
    }
    const std::string destination = linkDestination(p.target, content);
    const std::string ownEnd = "/" + pkgName + "/files/" + p.rel;
    const bool dangling = danglingAt(destination);
    if (dangling && content.size() > ownEnd.size() &&
        content.compare(content.size() - ownEnd.size(), std::string::npos, ownEnd) == 0) {
      p.state = PlaceState::moved;
    } else {
      p.state = PlaceState::foreign;
      const std::optional<PackageSpec> entry = packageFileOf(repo, destination);
      p.staleIntoRepo = dangling && entry && !entry->relPath.empty();
    }
    p.linkText = std::move(content);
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
        if (p.isDir) {
          p.state = PlaceState::blocked;
        } else {
          judgeLink(p, planned.text);
        }
        return;
    }
  }

  // Whether the search found the link of p at its place.
  bool knownLinked(const Place& p) const {
    if (context.known == nullptr) return false;
    const std::vector<TargetLinks::Link>& links = context.known->links;
    auto it = std::lower_bound(links.begin(), links.end(), p.target,
                               [](const TargetLinks::Link& link, const std::string& path) {
                                 return walkOrderLess(link.path, path);
                               });
    return it != links.end() && it->path == p.target && it->verbatim && it->destination == p.source;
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
    Result<PlaceState> judged = judgeRegularFile(*st, p.target, p.source);
    if (!judged.ok()) {
      p.failure = judged.error();
      return;
    }
    p.state = *judged;
  }

  // Examines the place of a directory.
  void examineDir(Place& p) {
    Result<struct stat> st = p.rel == "." ? examineTargetRoot(p.target) : lstatPath(p.target);
    if (st.ok()) {
      p.state = S_ISDIR(st->st_mode) ? PlaceState::linked : PlaceState::blocked;
      p.seen = *st;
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
  }

  // The directories above a missing target root that are missing too,
  // outermost first: apply makes them with 0755.
  std::vector<std::string> missingAbove(const std::string& targetRoot) const {
    std::vector<std::string> missing;
    for (std::string dir = dirName(targetRoot); dir != "/" && dir != ".";) {
      bool gone;
      if (std::optional<Overlay::Planned> planned =
              context.overlay != nullptr ? context.overlay->at(dir) : std::nullopt) {
        gone = planned->kind == Overlay::Kind::gone;
      } else {
        Result<struct stat> st = statPath(dir);
        gone = !st.ok() && isGone(st.error());
      }
      if (!gone) break;
      missing.push_back(dir);
      const std::string up = dirName(dir);
      if (up == dir) break;
      dir = up;
    }
    std::reverse(missing.begin(), missing.end());
    return missing;
  }
};

}  // namespace

Result<Survey> surveyPackage(const std::string& filesDir, const std::string& targetRoot,
                             const packageConfig& cfg, const SurveyContext& context) {
  TRY(refuseTargetInsideFiles(filesDir, targetRoot));
  TRY_ASSIGN(const std::string filesAbs, absPath(filesDir));
  Surveyor surveyor{context, baseName(dirName(filesAbs)), repoOfFiles(filesAbs)};
  Survey survey;
  std::vector<Place>& places = survey.places;
  {
    Place root;
    root.rel = ".";
    root.source = filesAbs;
    root.target = targetRoot;
    root.isDir = true;
    surveyor.examine(root);
    if (root.state == PlaceState::missing) {
      root.dirBits = directoryBits(kCurrentDir, filesDir.c_str(), filesDir);
      survey.parentsToMake = surveyor.missingAbove(targetRoot);
    }
    places.push_back(std::move(root));
  }
  // The directory places the walk is inside, innermost last, as indexes,
  // since places grows during the walk.
  std::vector<size_t> open{0};
  TRY(walk(filesDir, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.path == filesDir) return WalkStep::proceed;
    TRY_ASSIGN(std::string rel, relPath(filesDir, entry.path));
    const bool isDir = entry.type == EntryType::directory;
    if (shouldIgnorePath(rel, &cfg)) return isDir ? WalkStep::skip : WalkStep::proceed;
    while (open.size() > 1 && !liesWithin(rel, places[open.back()].rel)) open.pop_back();
    const Place& outer = places[open.back()];
    Place p;
    p.target = join(targetRoot, rel);
    TRY_ASSIGN(p.source, absPath(entry.path));
    p.rel = std::move(rel);
    p.isDir = isDir;
    p.sourceIsLink = entry.type == EntryType::symlink;
    p.outer = open.back();
    if (outer.state == PlaceState::blocked || !outer.failure.ok()) {
      p.state = PlaceState::blocked;
      p.belowBlocked = true;
    } else if (outer.state == PlaceState::missing) {
      p.state = PlaceState::missing;
    } else {
      surveyor.examine(p);
    }
    if (isDir && p.state == PlaceState::missing) {
      p.dirBits = directoryBits(entry.dirFd, entry.name, entry.path);
    }
    places.push_back(std::move(p));
    if (isDir) open.push_back(places.size() - 1);
    return WalkStep::proceed;
  }));
  return survey;
}

Error conflictAt(const Place& p) {
  if (!p.failure.ok()) return p.failure;
  if (p.isDir) return conflictNotADirectory(p.target);
  if (p.state == PlaceState::foreign || p.state == PlaceState::moved) {
    return conflictPointsTo(p.target, p.linkText);
  }
  return conflictNotALink(p.target);
}

// ---- The steps ----

namespace {

// Whether replacing what stands at p loses nothing.
bool losesNothing(const Place& p) {
  return p.state == PlaceState::copy || p.state == PlaceState::moved ||
         (p.state == PlaceState::foreign && p.staleIntoRepo);
}

}  // namespace

std::string backupCandidate(const std::string& place, unsigned n) {
  std::string name = place + ".drelk-backup";
  if (n > 0) name += "." + std::to_string(n);
  return name;
}

namespace {

// The first backup name of place that is free, as far as the file system
// and the overlay tell.
std::string freeBackupName(const std::string& place, const Overlay* overlay) {
  for (unsigned n = 0;; ++n) {
    const std::string name = backupCandidate(place, n);
    if (overlay != nullptr) {
      if (std::optional<Overlay::Planned> planned = overlay->at(name)) {
        // Gone, or below no directory, where a rename would fail alike.
        if (planned->kind == Overlay::Kind::gone || planned->kind == Overlay::Kind::noDirectory) {
          return name;
        }
        continue;
      }
    }
    Result<struct stat> st = lstatPath(name);
    if (!st.ok() && isGone(st.error())) return name;
  }
}

}  // namespace

std::vector<Step> planSteps(const Survey& survey, Conflicts conflicts, const Overlay* overlay) {
  std::vector<Step> steps;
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
    if (conflicts == Conflicts::stop) {
      steps.push_back({Step::Act::conflict, i, ""});
      continue;
    }
    if (!p.isDir && losesNothing(p)) {
      steps.push_back({Step::Act::relink, i, ""});
      continue;
    }
    const Step::Act act = p.isDir ? Step::Act::backUpAndMakeDirectory : Step::Act::backUpAndLink;
    steps.push_back({act, i, freeBackupName(p.target, overlay)});
    madeAnew[i] = p.isDir;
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
      case Step::Act::relink: overlay.madeLink(p.target, p.source); break;
    }
  }
}

}  // namespace drelk
