// Stale links: which links a package owns, the staleness test, the rules of
// the search of a target root (what it keeps, passes over or fails on), the
// plain walk's search, and prune.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ops_walk.h"
#include "util.h"

namespace drelk {

struct TargetRoot;

// The owned-link test: a link belongs to the package whose absolute files
// directory its destination lies within (liesWithinEntry: spelled
// otherwise, as a file system folding case or normalization allows, it
// leads there too).
bool ownsLink(const std::string& filesAbs, const std::string& destination);

// The files directories <repo>/<package>/files of a repository, for the
// staleness test: a link that lies in one is a repository file, whatever
// path leads to it. They are known by their paths and by the directories
// those lead to (device and inode), so that another path to one (the
// repository reached through a link, a bind mount, a link into a files
// tree on the way to a target root) is known too; the directories are
// looked up once, when first needed. Safe to use from several threads.
class RepoFiles {
 public:
  explicit RepoFiles(std::string repoAbs);
  ~RepoFiles();
  const std::string& repo() const { return repo_; }
  // Whether the entry at path lies in a files directory: by its text, or by
  // one of the directories above it, as the system finds them, being one.
  bool holds(const std::string& path) const;

 private:
  const std::vector<struct stat>& filesDirs() const;
  std::string repo_;
  struct Looked;
  std::unique_ptr<Looked> looked_;
};

// The staleness test of the search and of prune: the link at path still
// holds destination (as linkDestination gives it), destination does not
// exist (its stat fails with "no such file or directory", and so does its
// lstat: a repository entry that is itself a dangling link is there), and the link
// does not lie in a files directory of the repository (repoFiles.holds),
// where it is a repository file whatever it points at.
bool isStaleLink(const std::string& path, const std::string& destination,
                 const RepoFiles& repoFiles);

// The symbolic links below one target root whose destinations lie within one
// directory, as one walk finds them.
struct TargetLinks {
  struct Link {
    std::string path;         // as the walk hands it
    std::string destination;  // linkDestination of its content
    bool verbatim = false;    // the content is the destination, letter for letter
  };
  std::string within;       // the directory the destinations lie within
  std::vector<Link> links;  // in walk order
  Error error;              // what ended the search early, after links
};

// What the search of a target root makes of one link it meets: kept (its
// content in out), passed over, or a failure. Below the root, an entry that
// vanished or whose directory is no longer one (a file stands there now),
// and one the system refuses to show for lack of permission, are passed
// over, since a link there cannot be ours to examine or remove; the root
// itself must be there and readable, and searchable: an entry refused in
// the root itself fails. The scan and the walk both judge every entry by
// this.
enum class LinkSeen { kept, passedOver };
Result<LinkSeen> examineLink(int dirFd, const char* name, const std::string& path,
                             const std::string& root, std::string& out);
// What the search makes of a directory that cannot be opened or listed.
Result<WalkStep> judgeListingFailure(const Error& failure, const std::string& path,
                                     const std::string& root);

// Searches targetRoot (below its text) with the walk, keeping the links
// whose destination lies within keepWithin (liesWithinEntry). On a failure,
// links holds the links before it in walk order and error says what ended
// the search.
TargetLinks walkTargetLinks(const TargetRoot& targetRoot, const std::string& keepWithin);

// The links into the repository that a search found below one target root,
// by their places.
class KnownLinks {
 public:
  explicit KnownLinks(const TargetLinks& found);
  // Whether the search found at place a link holding exactly text.
  bool holds(const std::string& place, const std::string& text) const;

 private:
  std::unordered_map<std::string_view, const TargetLinks::Link*> byPlace_;  // into found's links
};

// Whether link, one of a package's owned links (findOwnedLinks), is an
// orphan: not at a place the package makes (planned, or the entry of one
// the walk meets again below the directory a way leads to), no repository file
// itself (a link kept in a files directory below repo), and with its
// destination there (lstat: a link to nothing there is stale instead).
// Removing it loses nothing: the repository keeps what it leads to.
bool isOrphanLink(const TargetLinks::Link& link,
                  const std::unordered_set<std::string_view>& planned, const std::string& repo);

// The target roots the orphans are looked for below, in order, each once
// (TargetRoot::isSame): of several spellings of one, the first absolute
// one, or else the first, since a relative link below a relative spelling
// leads to no absolute files directory.
std::vector<const TargetRoot*> eachRootOnce(const std::vector<const TargetRoot*>& roots);

// Removes the link at path while it still leads to destination (as
// linkDestination gives it): whatever stands there otherwise stays, and the
// answer is false. Fails with the failure of remove.
Result<bool> removeLinkLeadingTo(const std::string& path, const std::string& destination);

// Removes the link at path while it is still stale (isStaleLink, for the
// repository of repoFiles); whatever stands there otherwise stays, and the
// answer is false. A place that is gone fails with "remove PATH: ...".
Result<bool> pruneLink(const std::string& path, const RepoFiles& repoFiles);

// ---- Repository and target-root facts, for the survey and the searches ----

// Whether the directory at dir (or, where nothing is there yet, the
// nearest one above it that is) is one of dirs or lies below one, by
// identity, as the system finds the directories above it
// (climbDirectories); judge may answer first for a directory on the way.
using Judge = std::function<std::optional<bool>(const struct stat&)>;
bool liesBelowAny(const std::string& dir, const std::vector<struct stat>& dirs,
                  const Judge& judge = {});

// ---- The search of a target root, for the walk and the scan alike ----

// The status of a target root (at its text) as the search and the survey
// take it: the link at its last element is not followed (it is the root),
// except for the home reached through a link (TargetRoot::homeThroughLink),
// as when /home/u is a link to /data/u: the home is that directory. Fails
// with "lstat ROOT: reason".
Result<struct stat> examineTargetRoot(const TargetRoot& root);

// What the search finds at its target root: a directory, open to be
// searched; a link, examined as any other; or anything else, where there is
// nothing to search.
struct SearchRoot {
  Fd dir;             // a directory: its entries are searched
  bool link = false;  // a link, kept by examineLink (its content in the caller's string)
};
// The target root as the search enters it. Fails when the root cannot be
// examined, is a link examineLink fails on, or is a directory that cannot be
// opened, or listed but not searched: either is "open ROOT: reason".
Result<SearchRoot> enterSearchRoot(const TargetRoot& root, std::string& content);

// Adds the link at path holding content to links when its destination lies
// within within; whether it did.
bool keepLinkWithin(std::vector<TargetLinks::Link>& links, const std::string& path,
                    const std::string& content, const std::string& within);

}  // namespace drelk
