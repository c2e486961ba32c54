// The options of unlink and remove.
#pragma once

#include <string>
#include <vector>

#include "util_error.h"

namespace drelk {

struct packageFlags {
  bool dryRun = false;
  bool keep = false;     // the repository stays as it is
  bool noHooks = false;  // before_unlink does not run
};

struct ParsedPackageArgs {
  packageFlags flags;
  std::string pkg;
};

// "--dry-run", "--keep" and "--no-hooks" anywhere, and one non-empty spec. Fails with "unknown flag
// %q", "too many arguments" or "missing package"; the first offending
// argument in order decides which.
Result<ParsedPackageArgs> parsePackageFlags(const std::vector<std::string>& args);

}  // namespace drelk
