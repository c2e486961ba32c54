// The line diff: its hunks against those of diff(1) -u, and its edit
// scripts against the longest common subsequence.
#include "util_diff.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

using testing::TempDir;
using testing::writeFile;

// What diff -u prints from a to b, less its two header lines, which carry
// dates.
std::string systemDiff(const std::string& a, const std::string& b) {
  TempDir dir;
  writeFile(dir / "a", a);
  writeFile(dir / "b", b);
  const std::string command = "diff -u '" + (dir / "a") + "' '" + (dir / "b") + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  // Each pass erases one line through its line feed; equal texts make diff print nothing, which
  // the check for empty leaves alone.
  for (int header = 0; header < 2 && !out.empty(); ++header) out.erase(0, out.find('\n') + 1);
  return out;
}

std::string withoutHeader(std::string diff) {
  for (int header = 0; header < 2 && !diff.empty(); ++header) diff.erase(0, diff.find('\n') + 1);
  return diff;
}

// n numbered lines, "line 1" on.
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(UtilDiff, HunksAreThoseOfDiffU) {
  const std::string twenty = numbered(1, 20);
  const struct {
    const char* name;
    std::string from, to;
  } cases[] = {
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n"},
      {"from nothing", "", "a\nb\n"},
      {"to nothing", "a\nb\n", ""},
      {"one line to another, alone", "a\n", "b\n"},
      {"a line added at the start", "b\nc\nd\ne\n", "a\nb\nc\nd\ne\n"},
      {"a line added at the end", twenty, twenty + "line 21\n"},
      {"a line deleted in the middle", twenty, numbered(1, 9) + numbered(11, 20)},
      {"two changes six lines apart make one hunk", twenty,
       numbered(1, 4) + "five\n" + numbered(6, 11) + "twelve\n" + numbered(13, 20)},
      {"two changes seven lines apart make two", twenty,
       numbered(1, 4) + "five\n" + numbered(6, 12) + "thirteen\n" + numbered(14, 20)},
      {"no line feed at the end of the old", "a\nb", "a\nb\n"},
      {"no line feed at the end of the new", "a\nb\n", "a\nc"},
      {"no line feed at the end of either", "a\nb", "a\nc"},
      {"a repeated line inserted", "x\na\na\ny\n", "x\na\na\na\ny\n"},
      {"a repeated block deleted", "a\nb\na\nb\na\nb\n", "a\nb\na\nb\n"},
      {"blank lines and spaces", "\n\n \n\t\n", "\n \n\n\t\n"},
      {"interleaved edits", "a\nb\nc\nd\ne\nf\ng\n", "a\nx\nc\ny\ne\nz\ng\nh\n"},
      {"a block moved", "1\n2\n3\n4\n5\n6\n7\n8\n", "5\n6\n7\n8\n1\n2\n3\n4\n"},
      {"carriage returns count", "a\r\nb\r\n", "a\nb\r\n"},
      {"long texts, scattered edits", numbered(1, 400),
       numbered(1, 50) + "new\n" + numbered(52, 200) + numbered(210, 400) + "tail\n"},
  };
  for (const auto& c : cases) {
    const std::string mine = unifiedDiff(c.from, c.to, "a", "b");
    EXPECT_EQ(withoutHeader(mine), systemDiff(c.from, c.to)) << c.name;
    // The comparison above cuts the header off, so it is checked here: two lines of 6 bytes each
    // make 12.
    EXPECT_EQ(mine.substr(0, 12), "--- a\n+++ b\n") << c.name;
  }
}

TEST(UtilDiff, EqualTextsHaveNoDiff) {
  EXPECT_EQ(unifiedDiff("", "", "a", "b"), "");
  EXPECT_EQ(unifiedDiff("same\n", "same\n", "a", "b"), "");
}

TEST(UtilDiff, NamesTheFilesAsGiven) {
  EXPECT_EQ(unifiedDiff("a\n", "b\n", "/r/p/files/x", "/h/x"),
            "--- /r/p/files/x\n+++ /h/x\n@@ -1 +1 @@\n-a\n+b\n");
}

TEST(UtilDiff, BinaryIsANulByte) {
  EXPECT_FALSE(isBinaryText("plain text\n\x01\xff"));
  // The length is given because a plain literal would end at the NUL and leave only "a".
  EXPECT_TRUE(isBinaryText(std::string("a\0b", 3)));
}

// The length of a longest common subsequence of a and b.
size_t lcsLength(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  // row[j] holds the length for a from i + 1 on against b from j on, and next[j] the same with
  // line i added. The extra last column stands for an empty rest of b and stays 0.
  std::vector<size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      next[j] = a[i] == b[j] ? row[j + 1] + 1 : std::max(row[j], next[j + 1]);
    }
    // The old row becomes scratch space: the next pass fills it from the right, so next[j + 1] is
    // already new when read.
    std::swap(row, next);
  }
  return row[0];
}

// The lines a script keeps must be the same, in order, on both sides;
// returns how many they are.
size_t keptInOrder(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                   const LineChanges& lc) {
  std::vector<uint32_t> keptA, keptB;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!lc.deleted[i]) keptA.push_back(a[i]);
  }
  for (size_t j = 0; j < b.size(); ++j) {
    if (!lc.inserted[j]) keptB.push_back(b[j]);
  }
  EXPECT_EQ(keptA, keptB);
  return keptA.size();
}

TEST(UtilDiff, FindsAShortestScriptForRandomTexts) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    const auto sized = [&](size_t most) { return static_cast<size_t>(random() % (most + 1)); };
    // One to five kinds of line force many repeats, and so many equally short scripts; lengths
    // from 0 to 30 take in empty texts too.
    const uint32_t alphabet = 1 + static_cast<uint32_t>(random() % 5);
    std::vector<uint32_t> a(sized(30)), b(sized(30));
    for (uint32_t& x : a) x = static_cast<uint32_t>(random() % alphabet);
    for (uint32_t& x : b) x = static_cast<uint32_t>(random() % alphabet);
    const LineChanges lc = diffLines(a, b);
    // A script makes a.size() + b.size() - 2 * kept edits, so keeping as many lines as the longest
    // common subsequence proves it shortest: lengths 5 and 4 with 3 kept give 3 edits.
    ASSERT_EQ(keptInOrder(a, b, lc), lcsLength(a, b)) << "round " << round;
  }
}

TEST(UtilDiff, TextsFarApartStillGetAValidScript) {
  // Random texts of three kinds of line: some thousands of edits apart, far
  // past the cost at which the search settles for a longer script.
  std::mt19937 random(11);
  std::vector<uint32_t> a(20000), b(20000);
  for (uint32_t& x : a) x = static_cast<uint32_t>(random() % 3);
  for (uint32_t& x : b) x = static_cast<uint32_t>(random() % 3);
  const LineChanges lc = diffLines(a, b);
  // A bound, not the exact length, since the script may be longer than the shortest: 10000 lines
  // kept means at most 40000 - 2 * 10000 = 20000 edits.
  EXPECT_GE(keptInOrder(a, b, lc), 10000u);
}

}  // namespace
}  // namespace drelk
