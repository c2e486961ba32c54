#include <cstring>
#include <memory>

#include "config.h"
#include "ops.h"
#include "ops_internal.h"
#include "path.h"

namespace drelk {
namespace {

// A target root inside the files directory would grow inside the walk of
// it: every directory linked is walked again, without end.
Error refuseTargetInsideFiles(const std::string& filesDir, const std::string& targetRoot) {
  TRY_ASSIGN(std::string filesAbs, absPath(filesDir));
  TRY_ASSIGN(std::string targetAbs, absPath(targetRoot));
  if (liesWithin(targetAbs, filesAbs)) {
    return Error("target root " + targetRoot + " lies inside " + filesDir);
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

// Whether the regular files a and b hold the same bytes.
Result<bool> sameBytes(const std::string& a, const std::string& b) {
  TRY_ASSIGN(Fd fa, openForReading(a));
  TRY_ASSIGN(Fd fb, openForReading(b));
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> bufA(new char[kChunk]);
  std::unique_ptr<char[]> bufB(new char[kChunk]);
  for (;;) {
    TRY_ASSIGN(const size_t na, readSome(fa.get(), bufA.get(), kChunk, a));
    size_t nb = 0;
    while (nb < na) {
      TRY_ASSIGN(const size_t n, readSome(fb.get(), bufB.get() + nb, na - nb, b));
      if (n == 0) return false;
      nb += n;
    }
    if (na == 0) {
      TRY_ASSIGN(const size_t more, readSome(fb.get(), bufB.get(), 1, b));
      return more == 0;
    }
    if (std::memcmp(bufA.get(), bufB.get(), na) != 0) return false;
  }
}

// A regular file at place: a copy of source (the same bytes and permission
// bits), or modified.
Result<PlaceState> judgeRegularFile(const struct stat& at, const std::string& place,
                                    const std::string& source) {
  Result<struct stat> src = statPath(source);
  if (!src.ok() || !S_ISREG(src->st_mode) || src->st_size != at.st_size ||
      (src->st_mode & 07777) != (at.st_mode & 07777)) {
    return PlaceState::modified;
  }
  TRY_ASSIGN(const bool same, sameBytes(place, source));
  return same ? PlaceState::copy : PlaceState::modified;
}

// Whether the link at place, holding text, is the link of this very entry
// left dangling by a repository that moved: its destination is gone, and its
// text ends in /<package>/files/<rel>.
bool movedRepository(const std::string& place, const std::string& text,
                     const std::string& pkgFilesRel) {
  if (text.size() <= pkgFilesRel.size() ||
      text.compare(text.size() - pkgFilesRel.size(), std::string::npos, pkgFilesRel) != 0) {
    return false;
  }
  Result<struct stat> dest = statPath(linkDestination(place, text));
  return !dest.ok() && isGone(dest.error());
}

// Examines the place of a file. Reading the link examines it and answers a
// re-apply in one call; only the unusual answers need a closer look.
void examineFilePlace(Place& p, const std::string& pkgName) {
  std::string content;
  const Error read = readLinkAt(kCurrentDir, p.target.c_str(), content, p.target);
  if (read.ok()) {
    if (content == p.source) {
      p.state = PlaceState::linked;
      return;
    }
    const std::string suffix = "/" + pkgName + "/files/" + p.rel;
    p.state = movedRepository(p.target, content, suffix) ? PlaceState::moved : PlaceState::foreign;
    p.linkText = std::move(content);
    return;
  }
  if (isGone(read)) {
    p.state = PlaceState::missing;
    return;
  }
  Result<struct stat> st = lstatAt(kCurrentDir, p.target.c_str(), p.target);
  if (!st.ok()) {
    p.failure = st.error();
    if (isNotADirectory(st.error())) p.state = PlaceState::blocked;
    return;
  }
  if (!isNotALink(read)) {
    p.failure = read;
    return;
  }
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
void examineDirPlace(Place& p) {
  Result<struct stat> st = lstatPath(p.target);
  if (st.ok()) {
    p.state = S_ISDIR(st->st_mode) ? PlaceState::linked : PlaceState::blocked;
    return;
  }
  if (isGone(st.error())) {
    p.state = PlaceState::missing;
    return;
  }
  p.failure = st.error();
  if (isNotADirectory(st.error())) p.state = PlaceState::blocked;
}

}  // namespace

Result<std::vector<Place>> surveyPackage(const std::string& filesDir, const std::string& targetRoot,
                                         const packageConfig& cfg) {
  TRY(refuseTargetInsideFiles(filesDir, targetRoot));
  TRY_ASSIGN(const std::string filesAbs, absPath(filesDir));
  const std::string pkgName = baseName(dirName(filesAbs));
  std::vector<Place> places;
  places.emplace_back();
  Place& root = places.back();
  root.rel = ".";
  root.source = filesAbs;
  root.target = targetRoot;
  root.isDir = true;
  examineDirPlace(root);
  if (root.state == PlaceState::missing)
    root.dirBits = directoryBits(kCurrentDir, filesDir.c_str(), filesDir);
  const PlaceState rootState = root.state;
  const bool rootFailed = !root.failure.ok();
  // Indexes, since places grows during the walk.
  std::vector<size_t> open;
  TRY(walk(filesDir, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.path == filesDir) return WalkStep::proceed;
    TRY_ASSIGN(std::string rel, relPath(filesDir, entry.path));
    const bool isDir = entry.type == EntryType::directory;
    if (shouldIgnorePath(rel, &cfg)) return isDir ? WalkStep::skip : WalkStep::proceed;
    while (!open.empty() && !liesWithin(rel, places[open.back()].rel)) open.pop_back();
    PlaceState outer = rootState;
    bool outerFailed = rootFailed;
    if (!open.empty()) {
      outer = places[open.back()].state;
      outerFailed = !places[open.back()].failure.ok();
    }
    Place p;
    p.target = join(targetRoot, rel);
    TRY_ASSIGN(p.source, absPath(entry.path));
    p.rel = std::move(rel);
    p.isDir = isDir;
    p.sourceIsLink = entry.type == EntryType::symlink;
    if (outer == PlaceState::blocked || outerFailed) {
      p.state = PlaceState::blocked;
      p.belowBlocked = true;
    } else if (outer == PlaceState::missing) {
      p.state = PlaceState::missing;
    } else if (isDir) {
      examineDirPlace(p);
    } else {
      examineFilePlace(p, pkgName);
    }
    if (isDir && p.state == PlaceState::missing)
      p.dirBits = directoryBits(entry.dirFd, entry.name, entry.path);
    places.push_back(std::move(p));
    if (isDir) open.push_back(places.size() - 1);
    return WalkStep::proceed;
  }));
  return places;
}

Error conflictNotALink(const std::string& place) {
  return Error("conflict at " + place + " (exists and is not a symlink)");
}

Error conflictPointsTo(const std::string& place, const std::string& text) {
  return Error("conflict at " + place + " (points to " + text + ")");
}

Error conflictNotADirectory(const std::string& place) {
  return Error(place + " exists and is not a directory");
}

Error conflictAt(const Place& p) {
  if (!p.failure.ok()) return p.failure;
  if (p.isDir) return conflictNotADirectory(p.target);
  if (p.state == PlaceState::foreign || p.state == PlaceState::moved) {
    return conflictPointsTo(p.target, p.linkText);
  }
  return conflictNotALink(p.target);
}

Error applyPackage(const std::string& filesDir, const std::string& targetRoot,
                   const packageConfig& cfg, LinkReport* report) {
  TRY_ASSIGN(const std::vector<Place> places, surveyPackage(filesDir, targetRoot, cfg));
  for (const Place& p : places) {
    if (p.state == PlaceState::linked && p.failure.ok()) continue;
    if (p.state != PlaceState::missing || !p.failure.ok()) return conflictAt(p);
    if (p.isDir) {
      TRY(ensureDir(p.target, p.dirBits));
      continue;
    }
    TRY(linkFile(p.source, p.target));
    if (p.sourceIsLink && report != nullptr) report->linkedToSymlink = true;
  }
  return Error::success();
}

namespace {

// The text before the last element of path, trailing "/" aside, never
// cleaned: ".." after a link leads where the system says, not the text; ""
// when path has no parent to make.
std::string parentAsWritten(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;
  return end == 0 ? std::string() : path.substr(0, end);
}

}  // namespace

Error ensureDir(const std::string& path, mode_t bits, AtPath at) {
  Error made = makeDirectory(path, bits);
  if (made.ok()) return made;
  if (isGone(made) || isNotADirectory(made)) {
    // A parent is missing, or is no directory: the parents first, which
    // name what stands in the way.
    const std::string parent = parentAsWritten(path);
    if (!parent.empty()) {
      TRY(ensureDir(parent, 0755, AtPath::followLink));
      made = makeDirectory(path, bits);
      if (made.ok()) return made;
    }
  }
  if (!isTaken(made)) return made;
  // Someone else may have made it meanwhile; that is as good.
  Result<struct stat> st = at == AtPath::followLink ? statPath(path) : lstatPath(path);
  if (st.ok() && S_ISDIR(st->st_mode)) return Error::success();
  if (at == AtPath::followLink) return notADirectory("mkdir", path);
  return conflictNotADirectory(path);
}

Error linkFile(const std::string& src, const std::string& dst) {
  Error made = makeSymlink(src, dst);
  if (made.ok() || !isTaken(made)) return made;
  std::string content;
  Error read = readLinkAt(kCurrentDir, dst.c_str(), content, dst);
  if (read.ok()) {
    if (content == src) return Error::success();
    return conflictPointsTo(dst, content);
  }
  if (isNotALink(read)) return conflictNotALink(dst);
  return read;
}

}  // namespace drelk
