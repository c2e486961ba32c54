// Paths: lexical operations, where a link leads, the current directory and
// the home shorthand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace drelk {

// Lexical normal form: one "/" between elements, no "." elements, ".."
// folded into its parent, no trailing "/" but for the root; "" gives ".".
std::string clean(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string join(std::string_view a, std::string_view b);
std::string join(const std::vector<std::string>& elements);
// Everything up to the last "/", cleaned ("a" gives ".", "/a" gives "/").
std::string dirName(std::string_view path);
// The last element after removing trailing "/" ("" gives ".", "/" gives "/").
std::string baseName(std::string_view path);
// The text of path before its last element, trailing "/" aside, as written:
// never cleaned, since ".." after a link leads where the system says, not
// where the text does. "a/b" gives "a", "/a" gives "/", and a path of one
// element gives "".
std::string dirAsWritten(std::string_view path);
bool isAbs(std::string_view path);
// clean(path) when absolute, else join(current directory, path).
Result<std::string> absPath(std::string_view path);
// path (clean) with the symbolic links among its existing elements resolved;
// the elements from the first one that cannot be resolved on (missing, no
// directory, a loop of links, below a directory that may not be searched)
// are kept as text.
Result<std::string> resolvedPath(const std::string& path);
// A lexical path from base to target; fails when exactly one is absolute or
// when base keeps a ".." after the shared part.
Result<std::string> relPath(std::string_view base, std::string_view target);
bool hasPrefix(std::string_view text, std::string_view prefix);
// path equals dir, or begins with dir followed by "/".
bool liesWithin(std::string_view path, std::string_view dir);
// True when rel is ".." or begins with "../".
bool leavesBase(std::string_view rel);
// The destination of a link at linkPath holding content: joined to the
// link's directory when relative, then cleaned.
std::string linkDestination(const std::string& linkPath, const std::string& content);
// Where the system follows a link at linkPath holding content: content when
// absolute, else content in linkPath's directory as written (dirAsWritten),
// never cleaned.
std::string whereLinkLeads(const std::string& linkPath, const std::string& content);

// How the link at linkPath holding content reaches the entry whose status
// (lstat) is entry: directly, when the path it holds names that entry,
// however it spells the way (a repository or a home reached through a
// link, say); through links, when it names another link that reaches the
// entry so. Each step is examined as the system resolves it, and the chain
// stops at the first entry that is no link: a link that merely ends at the
// same file as one of the repository's links does is not taken for it.
enum class Leads { no, directly, throughLinks };
Leads leadsTo(const std::string& linkPath, std::string content, const struct stat& entry);

// ---- One entry by any spelling (path_same.cpp) ----
// A file system may fold case or Unicode normalization (APFS does both by
// default): "~/.Config" and "~/.config" are then one entry. Paths that
// differ as text are judged by identity (device and inode), never by their
// texts; the texts only tell where a look is needed. All paths clean.

// Whether a and b could spell one entry: as many elements, each pair the
// same but for ASCII case, or either holding a byte beyond ASCII. Text
// only, and never an answer that they are one.
bool maySpellOneEntry(std::string_view a, std::string_view b);
// Whether a and b name one entry: the same text, or spellings that may be
// one whose entries (a link at the last element not followed) have one
// identity. Entries that cannot be examined are not one.
bool isSameEntry(const std::string& a, const std::string& b);
// liesWithin, with the leading part of path that is as deep as dir judged
// by isSameEntry.
bool liesWithinEntry(const std::string& path, const std::string& dir);
// path relative to dir (as relPath gives it, "." for dir itself), as path
// spells it, when path liesWithinEntry dir; none otherwise.
std::optional<std::string> entryBelow(const std::string& path, const std::string& dir);

// $PWD when it is absolute and names the same directory as "."; otherwise
// the system's idea of the current directory.
Result<std::string> currentDir();

// $HOME as set (not cleaned); none when unset or empty.
std::optional<std::string> homeDir();
// Whether path names the home directory: the same text once both are clean.
bool isHomeDir(std::string_view path);
// "~" and "~/rest" become the home directory; everything else is unchanged.
std::string expandHome(const std::string& path);
// The home directory prefix of path becomes "~".
std::string compressHome(const std::string& path);

}  // namespace drelk
