// The directory walk: every entry below a root, in walk order, never
// through a link; and what the walk and the scan share to reach deep
// directories by short paths.
#pragma once

#include <limits.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "util.h"

namespace drelk {

// What the walk hands a visitor for one entry. Every field lives only for
// the visitor's call.
struct WalkEntry {
  const std::string& path;  // the root as given, or join(parent, name)
  int dirFd;                // open directory that name is relative to (kCurrentDir for the root)
  const char* name;         // the entry relative to dirFd
  EntryType type;           // the listing's kind; meaningless when error is set
  const Error* error;       // set when the root cannot be examined or a directory cannot be listed
  std::string_view rel{};   // the path below the root ("" for the root itself)
};

enum class WalkStep { proceed, skip };
using Visitor = std::function<Result<WalkStep>(const WalkEntry&)>;

// Root first, then each directory's entries in ascending byte order of name,
// pre-order; links are never followed or entered. A failure to examine the
// root or to open or list a directory is handed to the visitor (error set),
// whose error answer ends the walk; a skip answer to it goes on. Returns
// the first error a visitor answers with. The root stays open during the
// walk, and one directory every so many levels below it, from which what
// lies below is reached by short paths, so that the walk's cost grows with
// the depth only linearly (entries whose paths from there are too long to
// name whole are handed over relative to their own directory); depth costs
// no other descriptors.
Error walk(const std::string& root, const Visitor& visit);

// Walk order between two paths below one root: element by element in byte
// order, so that a directory's sub-tree comes before its next sibling
// ("a/b" before "a-b", though "-" sorts before "/").
bool walkOrderLess(std::string_view a, std::string_view b);

// ---- For the walks of the search, the scan and the survey ----

// The prefix a child's name is appended to, so that the result is
// join(dir, name) for a clean dir without cleaning again.
std::string childPrefix(const std::string& cleanDir);
// rel joined to name, rel being "" for the top directory.
void setChildRel(std::string& out, const std::string& rel, const std::string& name);

// walk for a root already open at rootFd, as a directory: everything below
// it, visited as walk visits it; the root's own entry is handed over only
// with the failure to list it.
Error walkBelow(const std::string& root, Fd rootFd, const Visitor& visit);

// The walk and the scan reach a directory by its path below an open
// directory above it, its anchor, at first the root: the system resolves
// that path element by element. A directory listed this many elements or
// bytes below its anchor is kept open as the anchor of what lies below it,
// so that the paths handed to the system stay short and the cost of a
// search grows with the depth only linearly, for one descriptor every so
// many levels. Where the anchors would take more than their share of the
// descriptors (anchorBudget), the paths grow longer instead.
constexpr size_t kAnchorDepth = 64;
constexpr size_t kAnchorBytes = PATH_MAX / 2;
inline bool anchorsBelow(size_t elements, size_t bytes) {
  return elements >= kAnchorDepth || bytes >= kAnchorBytes;
}
// The descriptors one search may give its anchors: an eighth of those the
// process may open, the rest being for the pool's threads and the command.
// Taken as anchors open and given back as they close, by the threads of a
// scan alike.
class AnchorBudget {
 public:
  AnchorBudget();
  // A second descriptor of the directory open at dir, to anchor what lies
  // below it, while the budget lasts and the system gives one; none else.
  Fd take(const Fd& dir);
  // An anchor taken has closed.
  void giveBack() { left_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<long> left_;
};

}  // namespace drelk
