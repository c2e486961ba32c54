// Turning a GNU Stow directory into packages: the translation of Stow's
// ignore lists into globs, the plan of an import, and carrying it out so
// that a kill is finished by the next run.
#pragma once

#include <string>
#include <vector>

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

// A link whose text changes: a link in the package whose relative text
// would lead elsewhere once it lies one level deeper (or a dot- name is
// renamed), or whose destination moves (into a package, its own or
// another), or a link of Stow's below the target that leads into the
// package. path is where it stands once the import is done.
struct Relink {
  std::string path;
  std::string oldText;
  std::string newText;
};

// A dot-NAME entry renamed .NAME, by its path below files/ at the time of
// the rename: renamed deepest first, so that each path still holds.
struct Rename {
  std::string from;
  std::string to;
};

// What importing one Stow package does.
struct StowPackage {
  std::string name;
  std::string source;        // STOW_DIR/NAME
  std::string dir;           // the package directory: REPO/NAME (the same in place)
  std::string staging;       // where the tree goes first, inside dir
  bool localIgnore = false;  // the lines come from .stow-local-ignore, not Stow's list
  std::vector<IgnoreLine> ignores;
  std::vector<Rename> renames;
  std::vector<Relink> links;      // in the package
  std::vector<Relink> stowLinks;  // Stow's, below the target
  std::string script;             // config.lua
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
// staging; .stow-local-ignore into dir), dot- names are renamed, links are rewritten while they
// still hold their old text, config.lua is written. The work is noted in repo before it begins and
// the note removed once it is done, so that a kill anywhere is finished by finishStowImports. Fails
// with the first failure; the note then stays for the next run.
Error importStowPackage(const std::string& repo, const StowPackage& pkg);

// Finishes the imports killed runs left in repo, as their notes say, and
// removes their notes. Returns the names of the packages finished.
Result<std::vector<std::string>> finishStowImports(const std::string& repo);

}  // namespace drelk
