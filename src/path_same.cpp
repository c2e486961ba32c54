// One entry by any spelling: two paths that a file system folding case or
// Unicode normalization takes for one entry, told apart by identity.
#include <algorithm>
#include <optional>

#include "path.h"

namespace drelk {
namespace {

bool beyondAscii(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether two names may be one: the same but for ASCII case, or either
// holding a letter beyond ASCII, whose folded or normalized forms only the
// file system knows.
bool mayBeOneName(std::string_view a, std::string_view b) {
  if (beyondAscii(a) || beyondAscii(b)) return true;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// The length of the leading part of path, as many elements as dir has, when
// each of its elements may be dir's; none when path has fewer elements or
// one of them cannot be.
std::optional<size_t> prefixMaySpell(std::string_view path, std::string_view dir) {
  size_t p = 0;
  size_t d = 0;
  for (;;) {
    const size_t pEnd = std::min(path.find('/', p), path.size());
    const size_t dEnd = std::min(dir.find('/', d), dir.size());
    if (!mayBeOneName(path.substr(p, pEnd - p), dir.substr(d, dEnd - d))) return std::nullopt;
    if (dEnd == dir.size()) return pEnd;
    if (pEnd == path.size()) return std::nullopt;
    p = pEnd + 1;
    d = dEnd + 1;
  }
}

bool sameEntryByIdentity(const std::string& a, const std::string& b) {
  Result<struct stat> sa = lstatPath(a);
  if (!sa.ok()) return false;
  Result<struct stat> sb = lstatPath(b);
  return sb.ok() && sameEntry(*sa, *sb);
}

// The end of path's leading part that names dir's entry: by its text, or
// by identity where the spelling may differ; none when no part does.
std::optional<size_t> partNamingDir(const std::string& path, const std::string& dir) {
  if (liesWithin(path, dir)) return dir.size();
  const std::optional<size_t> end = prefixMaySpell(path, dir);
  if (!end || !sameEntryByIdentity(path.substr(0, *end), dir)) return std::nullopt;
  return end;
}

}  // namespace

bool maySpellOneEntry(std::string_view a, std::string_view b) {
  const std::optional<size_t> end = prefixMaySpell(a, b);
  return end && *end == a.size();
}

bool isSameEntry(const std::string& a, const std::string& b) {
  if (a == b) return true;
  return maySpellOneEntry(a, b) && sameEntryByIdentity(a, b);
}

bool liesWithinEntry(const std::string& path, const std::string& dir) {
  return partNamingDir(path, dir).has_value();
}

std::optional<std::string> entryBelow(const std::string& path, const std::string& dir) {
  const std::optional<size_t> end = partNamingDir(path, dir);
  if (!end) return std::nullopt;
  if (*end == path.size()) return std::string(".");
  return path.substr(*end + 1);
}

}  // namespace drelk
