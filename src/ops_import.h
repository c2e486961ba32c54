// Turning a GNU Stow directory into packages: the translation of Stow's
// ignore lists into globs, the plan of an import, and carrying it out so
// that a kill is finished by the next run.
#pragma once

#include <string>
#include <vector>

#include "ops_note.h"
#include "repo.h"
#include "util.h"

namespace drelk {

// ---- Ignore lists ----

// The regular expressions of a Stow ignore list text, one a line: comments
// (from an unescaped "#") and blank lines left out, each trimmed.
std::vector<std::string> stowIgnoreLines(const std::string& text);
// The list Stow uses for a package without .stow-local-ignore.
const std::vector<std::string>& stowDefaultIgnores();

// The globs that ignore what the Stow regular expression regex ignores: one
// without "/" names entries by their last element at any depth (NAME and
// **/NAME), one with "/" a path, from the top when it begins with "^/" or
// "/", else at any depth. Literal characters, escaped punctuation, "." (one
// character), ".*" and ".+" (of a name) and the anchors at the ends are
// translated; none when regex holds anything else (a class, an
// alternative, a group, another repetition).
std::vector<std::string> translateStowIgnore(const std::string& regex);

// ---- Planning ----

struct ImportOptions {
  bool dotfiles = false;  // dot-NAME is .NAME, as with stow --dotfiles
  TargetRoot target;      // the target root the scripts name, its text absolute
};

// One ignore line of a package and what it became.
struct IgnoreLine {
  std::string regex;
  std::vector<std::string> globs;  // none: it could not be translated
};

// What importing one Stow package does, and what its report tells of its
// ignore lines.
struct StowPackage : ImportWork {
  bool localIgnore = false;  // the lines come from .stow-local-ignore, not Stow's list
  std::vector<IgnoreLine> ignores;
};

struct StowImport {
  std::string stowDir;  // absolute
  std::string repo;     // absolute
  bool inPlace = false;
  std::vector<StowPackage> packages;  // in byte order of name
  // In place: the directories with config.lua, which drelk made, left alone.
  std::vector<std::string> packagesAlready;
};

// The plan of importing every package of stowDir (its directories whose
// names do not begin with "."; the rest stays) into repo. In place (stowDir
// is repo), a directory holding config.lua is a package already and is
// left alone. Refuses, before anything changes, a package name that names
// an entry of repo already (not in place), stowDir and repo on different
// file systems, two entries that --dotfiles would give one name, a package
// whose top holds files (in place), and a target lying in stowDir.
// Changes nothing.
Result<StowImport> planStowImport(const std::string& stowDir, const std::string& repo,
                                  const ImportOptions& options);

// ---- Carrying out ----

// Imports one package as planned: the tree moves into dir/files (through
// staging; .stow-local-ignore into dir), dot- names are renamed, links are
// rewritten while they still hold their old text, config.lua is written.
// The work is noted in repo before it begins and the note removed once it
// is done, so that a kill anywhere is finished by finishStowImports
// (ops_recover.h). Fails with the first failure; what was done stays, and
// the note stays for the next run.
Error importStowPackage(const std::string& repo, const StowPackage& pkg);

// Carries out the import of one package as far as it is not done yet: each
// step looks at what the one before left (a tree moved, a name renamed, a
// link holding its new text, a script written), so that a run cut short
// anywhere is finished by doing it again. Fails with the first failure;
// what was done stays.
Error carryOutImport(const ImportWork& work);

}  // namespace drelk
