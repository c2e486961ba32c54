// Lexical paths, where a link leads, and the current directory.
#include "path.h"

#include <algorithm>
#include <cstdlib>

namespace drelk {
namespace {

// Whether path is in its clean form already: no empty, "." or ".." element
// and no trailing "/" (the root aside). Most paths are, the links read by a
// search among them, and this look is far cheaper than cleaning.
bool isClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  // The leading "/" of a rooted path is stepped over, since the loop would take the nothing before
  // it for an empty element.
  size_t start = path[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

}  // namespace

// Builds the result from left to right in out, an element at a time. "a/../../b" goes through "a",
// "" and ".." to "../b".
std::string clean(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // A "." at the very end is taken here too, so the test for ".." that follows can read path[r
      // + 1] within bounds.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with the "/" before it: "a/b" becomes "a". In a rooted
        // path dotdot is 1, so "/a" is cut to "/" and the root's own slash survives.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Only a relative path keeps a ".." that has nothing to fold into; at the root it is
        // dropped, so "/../a" gives "/a".
        if (!out.empty()) out += '/';
        out += "..";
        // Moves the mark past this "..", or the next one would fold it away and "../.." would come
        // out empty.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      const size_t end = std::min(path.find('/', r), n);
      out.append(path.data() + r, end - r);
      r = end;
    }
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  // An absolute b does not replace a: "a" and "/b" give "a/b", the doubled "/" going in the
  // cleaning.
  std::string both(a);
  both += '/';
  both += b;
  return clean(both);
}

std::string join(const std::vector<std::string>& elements) {
  std::string joined;
  for (const std::string& e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : clean(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  // The slash is kept in what is cleaned, so that "/a" leaves "/" and not "", which would become
  // ".". A trailing "/" counts as the last one: "a/b/" gives "a/b".
  return clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirAsWritten(std::string_view path) {
  // Drops trailing slashes, then the last element, then the slashes before it: "a//b/" shrinks to
  // "a". The last loop stops at one byte, which keeps the root.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;
  return std::string(path.substr(0, end));
}

bool isAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool hasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool liesWithin(std::string_view path, std::string_view dir) {
  // The "/" after dir is required so that "a/bc" does not lie within "a/b"; the size test keeps
  // that look in bounds.
  return path == dir ||
         (path.size() > dir.size() && hasPrefix(path, dir) && path[dir.size()] == '/');
}

std::string linkDestination(const std::string& linkPath, const std::string& content) {
  if (content.empty() || content[0] != '/') return join(dirName(linkPath), content);
  return clean(content);
}

std::string whereLinkLeads(const std::string& linkPath, const std::string& content) {
  if (isAbs(content)) return content;
  const std::string dir = dirAsWritten(linkPath);
  if (dir.empty()) return content;
  return dir.back() == '/' ? dir + content : dir + "/" + content;
}

Leads leadsTo(const std::string& linkPath, std::string content, const struct stat& entry) {
  std::string at = linkPath;
  for (int step = 0; step < 40; ++step) {  // the system's own limit of links in a path
    at = whereLinkLeads(at, content);
    Result<struct stat> st = lstatPath(at);
    if (!st.ok()) return Leads::no;
    // Compared before asking whether at is a link, so that an entry which is itself a link can be
    // matched.
    if (sameEntry(*st, entry)) return step == 0 ? Leads::directly : Leads::throughLinks;
    if (!S_ISLNK(st->st_mode) || !readLinkAt(kCurrentDir, at.c_str(), content, at).ok())
      return Leads::no;
  }
  return Leads::no;
}

bool leavesBase(std::string_view rel) { return rel == ".." || hasPrefix(rel, "../"); }

Result<std::string> currentDir() {
  TRY_ASSIGN(const struct stat dot, statPath("."));
  // $PWD keeps the user's spelling of the directory, links included.
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    Result<struct stat> st = statPath(pwd);
    if (st.ok() && sameEntry(*st, dot)) return std::string(pwd);
  }
  return systemCurrentDir();
}

Result<std::string> absPath(std::string_view path) {
  // The current directory is asked for only for a relative path, so an absolute one cannot fail
  // here.
  if (isAbs(path)) return clean(path);
  TRY_ASSIGN(std::string cwd, currentDir());
  return join(cwd, path);
}

// Moves elements from the end of head to tail until head resolves. With "/l" a link to "/r" and
// "x" missing, "/l/x/y" ends as head "/l" and tail "x/y", giving "/r/x/y".
Result<std::string> resolvedPath(const std::string& path) {
  std::string head = clean(path);
  std::string tail;
  for (;;) {
    Result<std::string> real = realPath(head);
    if (real.ok()) return join(*real, tail);
    // A missing element, one that is no directory, a loop of links or a
    // directory that may not be searched ends what can be resolved.
    const Error& failed = real.error();
    const bool unresolvable =
        isGone(failed) || isNotADirectory(failed) || isLinkLoop(failed) || isRefused(failed);
    const std::string parent = dirName(head);
    // The parent of "/" or "." is itself, which ends the loop when nothing resolves.
    if (!unresolvable || parent == head) return real.error();
    tail = join(baseName(head), tail);
    head = parent;
  }
}

Result<std::string> relPath(std::string_view basePath, std::string_view targetPath) {
  std::string base = clean(basePath);
  const std::string target = clean(targetPath);
  if (target == base) return std::string(".");
  if (base == ".") base.clear();
  if (isAbs(base) != isAbs(target)) {
    return Error("can't make " + std::string(targetPath) + " relative to " + std::string(basePath));
  }
  // Walk both paths element by element while they agree.
  const size_t bl = base.size(), tl = target.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    // Ends the loop for certain, because equal paths have returned above: where one path runs out
    // first, its empty element differs from the other's next one.
    if (target.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // How to climb back out of a ".." cannot be told from text, as it would need the name of the
  // directory left.
  if (base.compare(b0, bi - b0, "..") == 0) {
    return Error("can't make " + std::string(targetPath) + " relative to " + std::string(basePath));
  }
  if (b0 == bl) return target.substr(t0);
  // One ".." for each element left in base: from "a/b/c" to "a/d", "b/c" is left, giving "../..",
  // then "/d".
  std::string up = "..";
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') up += "/..";
  }
  if (t0 != tl) up += "/" + target.substr(t0);
  return clean(up);  // a target of "." leaves a "." element behind
}

}  // namespace drelk
