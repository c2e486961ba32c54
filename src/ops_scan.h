// The search of a target root on the worker pool's threads.
#pragma once

#include <cstddef>
#include <string>

#include "ops_stale.h"

namespace drelk {

class WorkerPool;
struct TargetRoot;

// The same search with the threads of pool (ops_scan.cpp), at a cost that
// grows with the depth as the walk's does: the same links in walk order
// and, when it fails, the error the walk meets first, with the links
// before it. Only what the listings report as a directory, a link or
// of unknown kind is examined. Where the threads run out of memory, the
// walk does the search instead.
TargetLinks scanTargetLinks(const TargetRoot& targetRoot, const std::string& keepWithin,
                            WorkerPool& pool);

// A search thread holds two descriptors at most: a directory being reached
// element by element, or one listed and the one its links are read in;
// besides the anchors the search shares among its threads.
constexpr size_t kDescriptorsPerThread = 2;

}  // namespace drelk
