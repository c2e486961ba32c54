// The acts of apply's steps: directories and links made, entries moved
// aside, places relinked; and the one executor that carries steps out.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "ops_plan.h"
#include "util.h"

namespace drelk {

struct packageConfig;

// What apply moved.
struct LinkReport {
  // The places whose entries were moved aside or replaced, in step order.
  std::vector<std::string> moved;
};

// What one carried-out step did, for the report: a backup, as soon as the
// entry in the way went to backupName (its link or directory comes next,
// told as made); a relink, once the link stands; a directory or link made,
// once it stands (the target root's with the parents made above it). A
// relink whose place had changed since it was examined is backed up
// instead, and reported as a backup.
struct StepDone {
  Step::Act act;
  const Place& place;
  std::string backupName;
};

// Carries out steps in order: makes the directories (their parents above the
// target root with 0755) and links, moves entries aside and relinks places;
// report hears of each step done, right after it. The first conflict step,
// or failure, ends it; what was done before stays, as reported.
Error carryOut(const Survey& survey, const std::vector<Step>& steps, LinkReport& report,
               const std::function<Error(const StepDone&)>& done);

// Links every file of pkg's files directory into its target root, creating
// directories: each with the permission bits of its directory in the files
// directory (the target root with those of the files directory itself), the
// owner's own always included, less the umask;
// missing parents of the target root with 0755. The places are surveyed
// first, then made in walk order; nothing in the way is ever replaced: the
// first place that is neither linked nor missing ends it with conflictAt,
// and the directories and links made before it stay. Prints nothing.
Error applyPackage(const PackageView& pkg, LinkReport* report = nullptr);

// Whether ensureDir accepts a link to a directory at path itself.
enum class AtPath { refuseLink, followLink };

// path is a directory, or is created with bits (less the umask); missing
// parents are created with 0755, links among them followed. Fails with "%s
// exists and is not a directory" when something else is at path (a link to
// a directory too, unless followLink, which fails with mkdir's own reason
// instead, as it does for what is in the way on the way to path), or with
// the failure of mkdir; the parents made before a failure stay.
Error ensureDir(const std::string& path, mode_t bits, AtPath at = AtPath::refuseLink);

// A symbolic link at dst holding src, in a directory that exists, or one
// already there with exactly that content. Anything else at dst stays and
// fails with the conflict ("conflict at %s (...)"); other failures are those
// of symlink and readlink.
Error linkFile(const std::string& src, const std::string& dst);

}  // namespace drelk
