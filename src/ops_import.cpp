// Importing a GNU Stow directory: its ignore lists as globs, the plan of
// each package's move into files/, and the move itself, noted so that a
// kill is finished by the next run.
#include "ops_import.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "config.h"
#include "ops_link.h"
#include "ops_note.h"
#include "ops_replace.h"
#include "ops_stale.h"
#include "ops_walk.h"
#include "path.h"
#include "repo.h"

namespace drelk {

// ---- Ignore lists ----

std::vector<std::string> stowIgnoreLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // A comment runs from the first "#" no backslash escapes.
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '#') {
        line.resize(i);
        break;
      }
    }
    const size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos) {
      const size_t last = line.find_last_not_of(" \t\r");
      lines.push_back(line.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return lines;
}

const std::vector<std::string>& stowDefaultIgnores() {
  // As Stow's manual gives its built-in list.
  static const std::vector<std::string> lines{
      "RCS",    ".+,v",     "CVS",        "\\.\\#.+",    "\\.cvsignore",
      "\\.svn", "_darcs",   "\\.hg",      "\\.git",      "\\.gitignore",
      ".+~",    "\\#.*\\#", "^/README.*", "^/LICENSE.*", "^/COPYING"};
  return lines;
}

namespace {

// The glob text of a regular expression, or none where it holds what globs
// cannot say. In a path ("/" in it) "." may stand for a "/" too, so only
// ".*" is taken there (as "**", or "*" at the end), and "." alone as one
// character of a name.
std::optional<std::string> globOf(const std::string& regex, bool path) {
  std::string out;
  for (size_t i = 0; i < regex.size(); ++i) {
    const char c = regex[i];
    const char next = i + 1 < regex.size() ? regex[i + 1] : '\0';
    if (c == '\\') {
      if (i + 1 >= regex.size()) return std::nullopt;
      const unsigned char escaped = static_cast<unsigned char>(next);
      // \d, \w, \s, \b and the like are classes; a glob has no escape for
      // its own "*", "?" and "\".
      if (std::isalnum(escaped) || escaped >= 0x80 || next == '*' || next == '?' || next == '\\')
        return std::nullopt;
      out += next;
      ++i;
    } else if (c == '.') {
      if (next == '*') {
        // At the end of a path, what follows is below a directory ignored
        // whole, or the rest of a name.
        const std::string_view rest = std::string_view(regex).substr(i + 2);
        out += path && rest != "" && rest != "$" ? "**" : "*";
        ++i;
      } else if (next == '+') {
        if (path) return std::nullopt;
        out += "?*";
        ++i;
      } else if (next == '?' || next == '{') {
        return std::nullopt;
      } else {
        out += '?';
      }
    } else if (c == '^' && i == 0) {
      // the start, where every match begins anyway
    } else if (c == '$' && i + 1 == regex.size()) {
      // the end, where every match ends anyway
    } else if (std::string_view("*+?[](){}|^$").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  if (out.empty() || out.back() == '/') return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> translateStowIgnore(const std::string& regex) {
  const bool path = regex.find('/') != std::string::npos;
  const std::optional<std::string> glob = globOf(regex, path);
  if (!glob) return {};
  if (path && (*glob)[0] == '/') {
    // From the top of the package: one path below files/.
    const std::string fromTop = glob->substr(1);
    if (fromTop.empty()) return {};
    return {fromTop};
  }
  // A name, or a path whose first element may be any element's.
  if (glob->rfind("**", 0) == 0) return {*glob};
  return {*glob, "**/" + *glob};
}

// ---- Planning ----

namespace {

constexpr char kLocalIgnore[] = ".stow-local-ignore";
constexpr char kStaging[] = ".drelk-import";

// rel with each dot-NAME element written .NAME.
std::string dotted(const std::string& rel) {
  std::string out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string element = rel.substr(start, end - start);
    if (element.rfind("dot-", 0) == 0 && element.size() > 4) element = "." + element.substr(4);
    out += (out.empty() ? "" : "/") + element;
    start = end + 1;
  }
  return out;
}

Result<bool> entryExists(const std::string& path) {
  Result<struct stat> st = lstatPath(path);
  if (st.ok()) return true;
  if (isGone(st.error())) return false;
  return st.error();
}

// The ignore lines of the package at source, as the script gets them.
Result<std::vector<IgnoreLine>> ignoreLinesOf(const std::string& source, bool& local) {
  const std::string path = join(source, kLocalIgnore);
  TRY_ASSIGN(local, entryExists(path));
  std::vector<std::string> regexes = stowDefaultIgnores();
  if (local) {
    TRY_ASSIGN(const std::string text, readWholeFile(path));
    regexes = stowIgnoreLines(text);
  }
  std::vector<IgnoreLine> lines;
  for (std::string& regex : regexes) {
    IgnoreLine line{std::move(regex), {}};
    line.globs = translateStowIgnore(line.regex);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The entry a link's destination names once the packages have moved:
// destinations within one of them move with it (into files/, renamed),
// others stay.
struct Moves {
  const std::vector<StowPackage>& packages;
  bool dotfiles;

  std::optional<std::string> movedTo(const std::string& destination) const {
    for (const StowPackage& pkg : packages) {
      if (!liesWithin(destination, pkg.source)) continue;
      Result<std::string> rel = relPath(pkg.source, destination);
      if (!rel.ok() || *rel == ".") return std::nullopt;  // the package directory itself
      if (*rel == kLocalIgnore || rel->rfind(std::string(kLocalIgnore) + "/", 0) == 0) {
        return std::nullopt;
      }
      return join(join(pkg.dir, "files"), dotfiles ? dotted(*rel) : *rel);
    }
    return destination;
  }
};

// The text a link at newPath needs to lead to newDestination, in the form
// of oldText (relative or absolute).
std::optional<std::string> textFor(const std::string& oldText, const std::string& newPath,
                                   const std::string& newDestination) {
  if (isAbs(oldText)) return newDestination;
  Result<std::string> rel = relPath(dirName(newPath), newDestination);
  if (!rel.ok()) return std::nullopt;
  return *rel;
}

// Walks the tree of pkg.source: the renames and the links of the package.
Error planTree(StowPackage& pkg, const Moves& moves, const ImportOptions& options) {
  const std::string files = join(pkg.dir, "files");
  std::set<std::string> names;
  std::vector<Rename> renames;
  TRY(walk(pkg.source, [&](const WalkEntry& entry) -> Result<WalkStep> {
    if (entry.error != nullptr) return *entry.error;
    if (entry.rel.empty()) return WalkStep::proceed;
    const std::string rel(entry.rel);
    if (rel == kLocalIgnore || rel == kStaging) return WalkStep::skip;
    const std::string newRel = options.dotfiles ? dotted(rel) : rel;
    if (!names.insert(newRel).second) {
      return Error(showPath(entry.path) + " would be " + showPath(join(files, newRel)) +
                   ", as another entry would");
    }
    const std::string last = baseName(rel);
    if (options.dotfiles && dotted(last) != last) {
      const std::string parent = dirName(rel);
      const std::string at = parent == "." ? files : join(files, parent);
      renames.push_back({join(at, last), join(at, dotted(last))});
    }
    if (entry.type != EntryType::symlink) return WalkStep::proceed;
    TRY_ASSIGN(const std::string text, readLink(entry.path));
    const std::string newPath = join(files, newRel);
    const std::string destination = linkDestination(entry.path, text);
    const std::optional<std::string> to = moves.movedTo(destination);
    // An absolute link holds its text unless what it leads to moves.
    if (!to || (isAbs(text) && *to == destination)) return WalkStep::proceed;
    const std::optional<std::string> newText = textFor(text, newPath, *to);
    if (newText && *newText != text) pkg.links.push_back({newPath, text, *newText});
    return WalkStep::proceed;
  }));
  // Deepest first: the path of a rename names its parents as they still are.
  std::reverse(renames.begin(), renames.end());
  pkg.renames = std::move(renames);
  return Error::success();
}

// Stow's links below target that lead into one of the packages: each is
// given the text that leads to the entry where it moves, so that nothing
// Stow linked dangles, and apply --backup then relinks it.
Error planStowLinks(StowImport& plan, const Moves& moves, const ImportOptions& options) {
  TRY_ASSIGN(const bool hasTarget, entryExists(options.target.text));
  if (!hasTarget) return Error::success();
  const TargetLinks found = walkTargetLinks(options.target, plan.stowDir);
  if (!found.error.ok()) return found.error;
  for (const TargetLinks::Link& link : found.links) {
    if (liesWithin(link.path, plan.stowDir)) continue;  // the packages' own
    for (StowPackage& pkg : plan.packages) {
      if (!liesWithin(link.destination, pkg.source)) continue;
      const std::optional<std::string> to = moves.movedTo(link.destination);
      if (!to) break;
      TRY_ASSIGN(const std::string text, readLink(link.path));
      const std::optional<std::string> newText = textFor(text, link.path, *to);
      if (newText && *newText != text) pkg.stowLinks.push_back({link.path, text, *newText});
      break;
    }
  }
  return Error::success();
}

// The script of pkg: the target root, and each ignore line's globs, or the
// line itself as a comment where it could not be translated.
std::string scriptOf(const StowPackage& pkg, const std::string& target) {
  std::vector<IgnoreEntry> entries;
  const std::string from = pkg.localIgnore ? kLocalIgnore : "Stow's default list";
  for (const IgnoreLine& line : pkg.ignores) {
    const std::string comment =
        (line.globs.empty() ? "not translated, from " : "from ") + from + ": " + line.regex;
    entries.push_back({line.globs, comment});
  }
  return scriptText(target, entries);
}

Result<bool> sameFileSystem(const std::string& a, const std::string& b) {
  TRY_ASSIGN(const struct stat sa, statPath(a));
  TRY_ASSIGN(const struct stat sb, statPath(b));
  return sa.st_dev == sb.st_dev;
}

// The nearest directory at or above path that exists.
std::string existingAbove(std::string path) {
  while (!lstatPath(path).ok() && dirName(path) != path) path = dirName(path);
  return path;
}

}  // namespace

Result<StowImport> planStowImport(const std::string& stowDir, const std::string& repo,
                                  const ImportOptions& options) {
  StowImport plan;
  TRY_ASSIGN(plan.stowDir, absPath(stowDir));
  TRY_ASSIGN(plan.repo, absPath(repo));
  TRY_ASSIGN(const struct stat there, statPath(plan.stowDir));
  if (!S_ISDIR(there.st_mode)) return Error(showPath(plan.stowDir) + " is not a directory");
  // The home is no Stow directory: its every folder would move in.
  if (liesWithin(options.target.text, plan.stowDir)) {
    return Error("the target " + showPath(options.target.text) + " lies in the Stow directory " +
                 showPath(plan.stowDir));
  }
  TRY_ASSIGN(const std::string realStow, realPath(plan.stowDir));
  Result<std::string> realRepo = realPath(plan.repo);
  plan.inPlace = realRepo.ok() && *realRepo == realStow;
  TRY_ASSIGN(const std::vector<std::string> names, listPackages(plan.stowDir));
  if (!plan.inPlace) {
    TRY_ASSIGN(const bool same, sameFileSystem(plan.stowDir, existingAbove(plan.repo)));
    if (!same) {
      return Error("cannot move the packages of " + showPath(plan.stowDir) + " into " +
                   showPath(plan.repo) + ": another file system");
    }
  }
  for (const std::string& name : names) {
    StowPackage pkg;
    pkg.name = name;
    pkg.source = join(plan.stowDir, name);
    pkg.dir = plan.inPlace ? pkg.source : join(plan.repo, name);
    pkg.staging = join(pkg.dir, kStaging);
    if (liesWithin(plan.repo, pkg.source)) {
      return Error("the repository " + showPath(plan.repo) + " lies in the Stow package " +
                   showPath(name));
    }
    TRY_ASSIGN(const bool taken, entryExists(plan.inPlace ? join(pkg.dir, "config.lua") : pkg.dir));
    if (taken && plan.inPlace) {
      // Made by drelk already: by hand, or by an import before this one.
      plan.packagesAlready.push_back(name);
      continue;
    }
    if (taken) {
      return Error("package " + showPath(name) + " already exists in " + showPath(plan.repo));
    }
    TRY_ASSIGN(const bool staged, entryExists(join(pkg.source, kStaging)));
    if (staged) return Error(showPath(join(pkg.source, kStaging)) + " is in the way");
    // In place, files/ at the top is where the tree moves, and tells a move done.
    if (plan.inPlace) {
      TRY_ASSIGN(const bool holdsFiles, entryExists(join(pkg.source, "files")));
      if (holdsFiles) return Error(showPath(join(pkg.source, "files")) + " is in the way");
    }
    TRY_ASSIGN(pkg.ignores, ignoreLinesOf(pkg.source, pkg.localIgnore));
    pkg.script = scriptOf(pkg, options.target.text);
    plan.packages.push_back(std::move(pkg));
  }
  // A link may lead into any package that moves, its own or another.
  const Moves moves{plan.packages, options.dotfiles};
  for (StowPackage& pkg : plan.packages) TRY(planTree(pkg, moves, options));
  TRY(planStowLinks(plan, moves, options));
  return plan;
}

// ---- Carrying out ----

namespace {

// Whether from and to are two names of one file: what a kill leaves of a
// move made, where no rename refuses to replace, by a hard link and then an
// unlink of the old name.
Result<bool> twoNamesOfOneFile(const std::string& from, const std::string& to) {
  Result<struct stat> there = lstatPath(to);
  if (!there.ok() && isGone(there.error())) return false;
  if (!there.ok()) return there.error();
  if (S_ISDIR(there->st_mode)) return false;
  TRY_ASSIGN(const struct stat here, lstatPath(from));
  return sameEntry(here, *there);
}

// Moves from to `to`, never over anything; a move that a kill cut short
// between its link and its unlink is finished by dropping the old name.
Error moveOn(const std::string& from, const std::string& to) {
  TRY_ASSIGN(const bool halfMoved, twoNamesOfOneFile(from, to));
  if (halfMoved) return removeEntry(from);
  return renameNoReplace(from, to);
}

// Moves the tree of pkg.source into pkg.dir/files, through staging, unless
// files is there already. What a kill left half moved is moved on.
Error moveTree(const ImportWork& pkg) {
  const std::string files = join(pkg.dir, "files");
  TRY_ASSIGN(const bool moved, entryExists(files));
  if (moved) return Error::success();
  TRY(ensureDir(pkg.dir, 0755));
  TRY_ASSIGN(const bool staged, entryExists(pkg.staging));
  if (!staged) TRY(makeDirectory(pkg.staging, 0755));
  TRY_ASSIGN(Fd dir, openDirectory(pkg.source));
  std::vector<DirEntry> entries;
  TRY(listDirectory(std::move(dir), pkg.source, ListKinds::all, entries));
  for (const DirEntry& e : entries) {
    if (e.name == kStaging) continue;
    // The ignore list stays with the package, outside what is linked.
    if (e.name == kLocalIgnore) {
      if (pkg.source != pkg.dir) TRY(moveOn(join(pkg.source, e.name), join(pkg.dir, e.name)));
      continue;
    }
    TRY(moveOn(join(pkg.source, e.name), join(pkg.staging, e.name)));
  }
  TRY(renameNoReplace(pkg.staging, files));
  return syncDirectory(pkg.dir);
}

// Gives the link at l.path its new text while it holds its old one: the new
// link is made beside it and renamed over it.
Error relink(const Relink& l) {
  Result<std::string> text = readLink(l.path);
  if (!text.ok() || *text != l.oldText) return Error::success();  // done, or not ours now
  const std::string beside = l.path + kStaging;
  TRY_ASSIGN(const bool left, entryExists(beside));
  if (left) {
    Result<std::string> leftText = readLink(beside);
    if (!leftText.ok() || *leftText != l.newText) return Error(showPath(beside) + " is in the way");
    TRY(removeEntry(beside));
  }
  TRY(makeSymlink(l.newText, beside));
  return renameReplacing(beside, l.path);
}

// Writes the script of pkg, removing first what a script cut short by a
// kill left beside it.
Error writeScriptOf(const ImportWork& pkg, const std::string& script) {
  TRY_ASSIGN(Fd dir, openDirectory(pkg.dir));
  std::vector<DirEntry> entries;
  TRY(listDirectory(std::move(dir), pkg.dir, ListKinds::all, entries));
  for (const DirEntry& e : entries) {
    if (!isBesideName(e.name)) continue;
    const std::string path = join(pkg.dir, e.name);
    TRY_ASSIGN(const struct stat st, lstatPath(path));
    if (S_ISREG(st.st_mode)) TRY(removeEntry(path));
  }
  return writeScript(script, pkg.script);
}

}  // namespace

Error carryOutImport(const ImportWork& pkg) {
  TRY(moveTree(pkg));
  for (const Rename& r : pkg.renames) {
    TRY_ASSIGN(const bool from, entryExists(r.from));
    if (!from) continue;
    TRY_ASSIGN(const bool to, entryExists(r.to));
    TRY_ASSIGN(const bool halfMoved, twoNamesOfOneFile(r.from, r.to));
    if (!to || halfMoved) TRY(moveOn(r.from, r.to));
  }
  for (const std::vector<Relink>* links : {&pkg.links, &pkg.stowLinks}) {
    for (const Relink& l : *links) TRY(relink(l));
  }
  const std::string script = join(pkg.dir, "config.lua");
  TRY_ASSIGN(const bool written, entryExists(script));
  if (!written) TRY(writeScriptOf(pkg, script));
  // A package outside the repository leaves an empty directory behind.
  if (pkg.source != pkg.dir) {
    TRY_ASSIGN(const bool left, entryExists(pkg.source));
    if (left) TRY(removeEntry(pkg.source));
  }
  return Error::success();
}

Error importStowPackage(const std::string& repo, const StowPackage& pkg) {
  TRY(ensureDir(repo, 0755));
  TRY_ASSIGN(const std::string repoAbs, absPath(repo));
  TRY_ASSIGN(Note note, Note::write(ImportNote{repoAbs, pkg}));
  const Error done = carryOutImport(pkg);
  if (!done.ok()) note.keep();
  return done;
}

}  // namespace drelk
