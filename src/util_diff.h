// The differences between two texts, line by line, in the unified form
// that `diff -u` writes. Pure: it reads and writes no file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drelk {

// The unified diff from `from` to `to` with three lines of context: the
// header lines "--- fromName" and "+++ toName" (no dates), then each hunk
// as "@@ -a,b +c,d @@" and its lines, as `diff -u` writes them, a line
// without a final line feed followed by "\ No newline at end of file".
// "" when the texts are equal. The edit script is a shortest one (Myers'
// algorithm in linear space); only where it would cost more than some
// thousands of edits does it settle for a longer one, so that any two
// texts are compared in time near linear in their size.
std::string unifiedDiff(std::string_view from, std::string_view to, std::string_view fromName,
                        std::string_view toName);

// Which lines a shortest edit script from a to b deletes from a and
// inserts from b, the lines given as numbers (equal lines, equal numbers).
struct LineChanges {
  std::vector<bool> deleted;   // one per line of a
  std::vector<bool> inserted;  // one per line of b
};
LineChanges diffLines(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// Whether text holds a NUL byte, which makes it binary for a diff.
bool isBinaryText(std::string_view text);

}  // namespace drelk
