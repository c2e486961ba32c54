// What the files of the link engine share among themselves.
#pragma once

#include <string>
#include <vector>

#include "ops.h"

namespace drelk {

// The prefix a child's name is appended to, so that the result is
// join(dir, name) for a clean dir without cleaning again.
std::string childPrefix(const std::string& cleanDir);
// rel joined to name, rel being "" for the top directory.
void setChildRel(std::string& out, const std::string& rel, const std::string& name);
// Puts links in walk order (walkOrderLess).
void sortInWalkOrder(std::vector<TargetLinks::Link>& links);

// The repository whose package owns the files directory filesAbs, which is
// always <repository>/<package>/files.
std::string repoOfFiles(const std::string& filesAbs);

// A search thread holds two descriptors at most: a directory being reached
// element by element, or one listed and the one its links are read in.
constexpr size_t kDescriptorsPerThread = 2;

// "%s has changed since it was examined; refusing to %s it", with what was
// refused ("replace", "move").
Error changedSinceExamined(const std::string& place, std::string_view refused);

// The conflicts of a place: "conflict at %s (exists and is not a symlink)",
// "conflict at %s (points to %s)", "%s exists and is not a directory".
Error conflictNotALink(const std::string& place);
Error conflictPointsTo(const std::string& place, const std::string& text);
Error conflictNotADirectory(const std::string& place);

// The link a place held when it was examined.
struct ExaminedLink {
  EntryIdentity identity;
  std::string content;
};

// Puts a copy of src where the link at linkPath is, in one step: the copy
// is made beside the link and swapped into place while linkPath is still
// the link examined. A copy that fails part-way leaves the link as it was,
// so nothing looks restored that is not, and the repository file is never
// deleted behind a partial copy (ops_copy.cpp).
Error replaceLinkWithCopy(const std::string& src, const std::string& linkPath,
                          const ExaminedLink& examined);

}  // namespace drelk
