// The directory walk, in walk order, never through a link.
#include "ops_walk.h"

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

AnchorBudget::AnchorBudget() {
  const std::optional<std::uint64_t> limit = descriptorLimit();
  left_ = static_cast<long>(limit ? *limit / 8 : 1024);
}

Fd AnchorBudget::take(const Fd& dir) {
  if (left_.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    giveBack();
    return Fd();
  }
  Result<Fd> anchor = duplicate(dir, "");
  if (anchor.ok()) return std::move(*anchor);
  giveBack();
  return Fd();
}

namespace {

// How the walk reaches a directory: from the open directory dirFd above
// it, its anchor, by the part of its path from the root that begins at
// from, of so many elements.
struct Reach {
  int dirFd;
  size_t from;
  size_t elements;
};
// How the entries of a directory reached by reach are reached, their names
// beginning at namesAt in their paths from the root: from anchor where it
// is open (the directory itself), else as the directory was, one element
// further.
inline Reach reachBelow(const Reach& reach, size_t namesAt, const Fd& anchor) {
  if (anchor.valid()) return Reach{anchor.get(), namesAt, 1};
  return Reach{reach.dirFd, reach.from, reach.elements + 1};
}

// The walk keeps the root open, and one anchor every so many levels below
// it (kAnchorDepth): every directory is opened by its path from the anchor
// above it, listed and closed before its entries are visited, and the
// entries are handed over relative to that anchor too. Entries whose paths
// from the anchor are too long to name, where the anchors ran out, are
// handed over relative to their own directory instead. The paths of the
// entries are built in one buffer, each replacing the last, so that depth
// costs no memory but the buffer.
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
    root_ = std::move(rootFd);
    rootPath_ = &root;
    path_ = childPrefix(clean(root));
    rel_.clear();
    const Reach reach{root_.get(), 0, 0};
    Result<Fd> dir = duplicate(root_, root);
    if (!dir.ok()) return failDirectory(dir.error(), reach);
    return enter(std::move(*dir), reach);
  }

 private:
  // An anchor of the walk, given back to the budget as it closes.
  struct Held {
    Held(AnchorBudget& from, Fd anchor) : budget(from), fd(std::move(anchor)) {}
    ~Held() {
      if (fd.valid()) budget.giveBack();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    AnchorBudget& budget;
    Fd fd;
  };

  // Hands the visitor a failure about entry; its error answer is the result.
  Error answerError(const WalkEntry& entry, const Error& err) {
    WalkEntry failed{entry.path, entry.dirFd, entry.name, entry.type, &err, entry.rel};
    Result<WalkStep> answer = visit_(failed);
    return answer.ok() ? Error::success() : answer.error();
  }

  // The directory being entered: the one whose entries' paths begin with
  // path_ and, from the root, with rel_.
  bool atRoot() const { return rel_.empty(); }
  std::string dirPath() const { return atRoot() ? *rootPath_ : path_.substr(0, path_.size() - 1); }

  // Hands the visitor a failure about the directory being entered, reached
  // by reach.
  Error failDirectory(const Error& err, const Reach& reach) {
    const std::string path = dirPath();
    const std::string rel = atRoot() ? "." : rel_.substr(0, rel_.size() - 1);
    const char* name = atRoot() ? rootPath_->c_str() : rel.c_str() + reach.from;
    return answerError(WalkEntry{path, reach.dirFd, name, EntryType::directory, nullptr}, err);
  }

  // Visits the entry whose path and path from the root path_ and rel_ hold,
  // reached by reach, and enters it when it is a directory to enter. parent,
  // where open, is closed before a directory is entered.
  Error visitEntry(const WalkEntry& entry, const Reach& reach, Fd& parent) {
    Result<WalkStep> answer = visit_(entry);
    if (!answer.ok()) return answer.error();
    if (entry.type != EntryType::directory || *answer == WalkStep::skip) return Error::success();
    parent = Fd();
    Result<Fd> dir = openDirBelow(reach.dirFd, rel_.c_str() + reach.from, path_);
    if (!dir.ok()) return answerError(entry, dir.error());
    path_ += '/';
    rel_ += '/';
    return enter(std::move(*dir), reach);
  }

  // Lists the directory being entered, open at dir and reached by reach,
  // and visits its entries; path_ and rel_ are as they were once it is done.
  Error enter(Fd dir, const Reach& reach) {
    const size_t pathBase = path_.size();
    const size_t relBase = rel_.size();
    // The bytes of the directory's path from its anchor.
    const size_t below = atRoot() ? 0 : relBase - 1 - reach.from;
    const Held anchor(budget_,
                      !atRoot() && anchorsBelow(reach.elements, below) ? budget_.take(dir) : Fd());
    const Reach entries = reachBelow(reach, relBase, anchor.fd);
    std::vector<DirEntry> listing;
    Error listed;
    if (atRoot()) {
      listed = listDirectory(std::move(dir), *rootPath_, ListKinds::all, listing);
    } else {
      path_.pop_back();  // the directory's own path, for the messages of its listing
      listed = listDirectory(std::move(dir), path_, ListKinds::all, listing);
      path_ += '/';
    }
    if (!listed.ok()) return failDirectory(listed, reach);
    // The directory itself, for the children whose paths from the anchor
    // are too long to name; opened again after each sub-directory, so that
    // depth costs no more descriptors than the anchors.
    Fd here;
    for (const DirEntry& e : listing) {
      path_.resize(pathBase);
      path_ += e.name;
      rel_.resize(relBase);
      rel_ += e.name;
      WalkEntry entry{path_, entries.dirFd, rel_.c_str() + entries.from, e.type, nullptr, rel_};
      if (tooLongToName(std::string_view(rel_).substr(entries.from))) {
        if (!here.valid()) {
          path_.resize(pathBase);
          rel_.resize(relBase);
          const std::string reached = atRoot() ? "." : rel_.substr(reach.from, below);
          Result<Fd> opened = openDirBelow(reach.dirFd, reached.c_str(), dirPath());
          if (!opened.ok()) return failDirectory(opened.error(), reach);
          here = std::move(*opened);
          path_ += e.name;
          rel_ += e.name;
        }
        entry.dirFd = here.get();
        entry.name = e.name.c_str();
      }
      TRY(visitEntry(entry, entries, here));
    }
    path_.resize(pathBase);
    rel_.resize(relBase);
    return Error::success();
  }

  const Visitor& visit_;
  Fd root_;
  const std::string* rootPath_ = nullptr;  // the root as given
  std::string path_;                       // the path of the entry at hand
  std::string rel_;                        // ... from the root
  AnchorBudget budget_;
};

}  // namespace

Error walk(const std::string& root, const Visitor& visit) { return Walker(visit).run(root); }

Error walkBelow(const std::string& root, Fd rootFd, const Visitor& visit) {
  return Walker(visit).runBelow(root, std::move(rootFd));
}

}  // namespace drelk
