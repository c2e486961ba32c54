#include "ops.h"
#include "ops_internal.h"
#include "path.h"

namespace drelk {

std::string childPrefix(const std::string& cleanDir) {
  if (cleanDir == ".") return "";
  if (cleanDir == "/") return "/";
  return cleanDir + "/";
}

void setChildRel(std::string& out, const std::string& rel, const std::string& name) {
  out.assign(rel);
  if (!out.empty()) out += '/';
  out += name;
}

bool walkOrderLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned x = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]);
    const unsigned y = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void sortInWalkOrder(std::vector<TargetLinks::Link>& links) {
  // With "/" made the lowest byte (no path holds a NUL), the byte order of
  // the paths is walk order, and compares many times faster than
  // walkOrderLess on paths that share long beginnings.
  for (TargetLinks::Link& link : links) std::replace(link.path.begin(), link.path.end(), '/', '\0');
  std::sort(links.begin(), links.end(),
            [](const TargetLinks::Link& a, const TargetLinks::Link& b) { return a.path < b.path; });
  for (TargetLinks::Link& link : links) std::replace(link.path.begin(), link.path.end(), '\0', '/');
}

namespace {

// The walk keeps the root open and nothing else: every directory below it is
// opened by its path relative to the root, listed and closed before its
// entries are visited, so depth costs no descriptors. Entries whose paths
// from the root are too long to name are handed over relative to their own
// directory instead.
class Walker {
 public:
  explicit Walker(const Visitor& visit) : visit_(visit) {}

  Error run(const std::string& root) {
    Result<struct stat> st = lstatPath(root);
    if (!st.ok()) {
      return answerError(WalkEntry{root, kCurrentDir, root.c_str(), EntryType::other, nullptr},
                         st.error());
    }
    const WalkEntry entry{root, kCurrentDir, root.c_str(), typeOfMode(st->st_mode), nullptr};
    Result<WalkStep> answer = visit_(entry);
    if (!answer.ok()) return answer.error();
    if (entry.type != EntryType::directory || *answer == WalkStep::skip) return Error::success();
    Result<Fd> rootFd = openDirectoryNoFollow(root);
    if (!rootFd.ok()) return answerError(entry, rootFd.error());
    return runBelow(root, std::move(*rootFd));
  }

  Error runBelow(const std::string& root, Fd rootFd) {
    const WalkEntry entry{root, kCurrentDir, root.c_str(), EntryType::directory, nullptr};
    root_ = std::move(rootFd);
    Result<Fd> dir = duplicate(root_, root);
    if (!dir.ok()) return answerError(entry, dir.error());
    return enter(entry, std::move(*dir), clean(root), "");
  }

 private:
  // Hands the visitor a failure about entry; its error answer is the result.
  Error answerError(const WalkEntry& entry, const Error& err) {
    WalkEntry failed{entry.path, entry.dirFd, entry.name, entry.type, &err};
    Result<WalkStep> answer = visit_(failed);
    return answer.ok() ? Error::success() : answer.error();
  }

  // entry.path is clean below the root; rel is it relative to the root.
  // parent, where open, is closed before a directory is entered.
  Error visitEntry(const WalkEntry& entry, const std::string& rel, Fd& parent) {
    Result<WalkStep> answer = visit_(entry);
    if (!answer.ok()) return answer.error();
    if (entry.type != EntryType::directory || *answer == WalkStep::skip) return Error::success();
    parent = Fd();
    Result<Fd> dir = openDirBelow(root_.get(), rel, entry.path);
    if (!dir.ok()) return answerError(entry, dir.error());
    return enter(entry, std::move(*dir), entry.path, rel);
  }

  Error enter(const WalkEntry& dirEntry, Fd dir, const std::string& cleanPath,
              const std::string& rel) {
    std::vector<DirEntry> entries;
    Error listed = listDirectory(std::move(dir), dirEntry.path, ListKinds::all, entries);
    if (!listed.ok()) return answerError(dirEntry, listed);
    // One buffer per directory: each child's path replaces the last one's name.
    std::string child = childPrefix(cleanPath);
    const size_t base = child.size();
    std::string childRel;
    // The directory itself, for the children whose paths from the root are
    // too long to name; opened again after each sub-directory, so that
    // depth costs no descriptors.
    Fd here;
    for (const DirEntry& e : entries) {
      child.resize(base);
      child += e.name;
      setChildRel(childRel, rel, e.name);
      WalkEntry entry{child, root_.get(), childRel.c_str(), e.type, nullptr};
      if (tooLongToName(childRel)) {
        if (!here.valid()) {
          Result<Fd> opened = openDirBelow(root_.get(), rel, dirEntry.path);
          if (!opened.ok()) return answerError(dirEntry, opened.error());
          here = std::move(*opened);
        }
        entry.dirFd = here.get();
        entry.name = e.name.c_str();
      }
      TRY(visitEntry(entry, childRel, here));
    }
    return Error::success();
  }

  const Visitor& visit_;
  Fd root_;
};

}  // namespace

Error walk(const std::string& root, const Visitor& visit) { return Walker(visit).run(root); }

Error walkBelow(const std::string& root, Fd rootFd, const Visitor& visit) {
  return Walker(visit).runBelow(root, std::move(rootFd));
}

}  // namespace drelk
