// The line diff: a shortest edit script by Myers' algorithm in linear
// space, its runs of changes slid as diff(1) slides them, and the unified
// form of the result.
#include "util_diff.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace drelk {
namespace {

constexpr long kContext = 3;
// Past this many edits on either side of a middle snake the search takes
// the farthest point it has reached instead: a longer script, in time that
// stays near linear for texts that share nearly nothing.
constexpr long kTooExpensive = 4096;

// Each line with its line feed; a last line without one as it is.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t feed = text.find('\n', start);
    const size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The lines of both texts as numbers, equal lines by equal numbers.
void numberLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                 std::vector<uint32_t>& outA, std::vector<uint32_t>& outB) {
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(a.size() + b.size());
  const auto number = [&](const std::vector<std::string_view>& lines, std::vector<uint32_t>& out) {
    out.reserve(lines.size());
    for (std::string_view line : lines) {
      const auto id = static_cast<uint32_t>(ids.size());
      out.push_back(ids.emplace(line, id).first->second);
    }
  };
  number(a, outA);
  number(b, outB);
}

// Myers' search for the middle of a shortest path through the edit graph
// of a[aLo, aHi) and b[bLo, bHi), run from both ends at once, and the
// recursion on the two halves: space linear in the lengths, time in their
// sum times the number of edits.
class Differ {
 public:
  Differ(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, LineChanges& out)
      : a_(a), b_(b), out_(out) {
    const size_t diagonals = a.size() + b.size() + 3;
    forward_.resize(diagonals);
    backward_.resize(diagonals);
    offset_ = static_cast<long>(b.size()) + 1;
  }

  void compare(long aLo, long aHi, long bLo, long bHi) {
    while (aLo < aHi && bLo < bHi && at(a_, aLo) == at(b_, bLo)) ++aLo, ++bLo;
    while (aLo < aHi && bLo < bHi && at(a_, aHi - 1) == at(b_, bHi - 1)) --aHi, --bHi;
    if (aLo == aHi) {
      for (long j = bLo; j < bHi; ++j) out_.inserted[static_cast<size_t>(j)] = true;
    } else if (bLo == bHi) {
      for (long i = aLo; i < aHi; ++i) out_.deleted[static_cast<size_t>(i)] = true;
    } else {
      const Point mid = middle(aLo, aHi, bLo, bHi);
      compare(aLo, mid.x, bLo, mid.y);
      compare(mid.x, aHi, mid.y, bHi);
    }
  }

 private:
  struct Point {
    long x, y;
  };

  static uint32_t at(const std::vector<uint32_t>& v, long i) { return v[static_cast<size_t>(i)]; }
  long& fd(long diagonal) { return forward_[static_cast<size_t>(diagonal + offset_)]; }
  long& bd(long diagonal) { return backward_[static_cast<size_t>(diagonal + offset_)]; }

  // A point on a shortest path (or, past kTooExpensive, a good one) that is
  // neither end, for ranges whose first lines differ and whose last lines
  // differ. A diagonal is x - y; the forward search keeps, per diagonal,
  // the farthest x it reached, the backward one the nearest.
  Point middle(long aLo, long aHi, long bLo, long bHi) {
    const long dmin = aLo - bHi, dmax = aHi - bLo;
    const long fmid = aLo - bLo, bmid = aHi - bHi;
    const bool odd = ((fmid - bmid) & 1) != 0;
    constexpr long kNever = -1, kNeverBack = std::numeric_limits<long>::max();
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    fd(fmid) = aLo;
    bd(bmid) = aHi;
    for (long cost = 1;; ++cost) {
      // Each search reaches one diagonal farther each way, but none past
      // the corners; the one just beyond its reach is marked never to take.
      if (fmin > dmin) {
        fd(--fmin - 1) = kNever;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fd(++fmax + 1) = kNever;
      } else {
        --fmax;
      }
      for (long d = fmax; d >= fmin; d -= 2) {
        const long lo = fd(d - 1), hi = fd(d + 1);
        long x = lo >= hi ? lo + 1 : hi;
        long y = x - d;
        while (x < aHi && y < bHi && at(a_, x) == at(b_, y)) ++x, ++y;
        fd(d) = x;
        if (odd && bmin <= d && d <= bmax && bd(d) <= x) return {x, y};
      }
      if (bmin > dmin) {
        bd(--bmin - 1) = kNeverBack;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bd(++bmax + 1) = kNeverBack;
      } else {
        --bmax;
      }
      for (long d = bmax; d >= bmin; d -= 2) {
        const long lo = bd(d - 1), hi = bd(d + 1);
        long x = lo < hi ? lo : hi - 1;
        long y = x - d;
        while (x > aLo && y > bLo && at(a_, x - 1) == at(b_, y - 1)) --x, --y;
        bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd(d)) return {x, y};
      }
      if (cost >= kTooExpensive) return farthest(aLo, aHi, bLo, bHi, fmin, fmax, bmin, bmax);
    }
  }

  // Of the points both searches reached, the one farthest from its start.
  Point farthest(long aLo, long aHi, long bLo, long bHi, long fmin, long fmax, long bmin,
                 long bmax) {
    Point best{aLo, bLo};
    long bestGain = -1;
    for (long d = fmax; d >= fmin; d -= 2) {
      const long x = std::min(fd(d), aHi);
      const long y = x - d;
      if (y > bHi || y < bLo || (x == aHi && y == bHi)) continue;
      if (x - aLo + y - bLo > bestGain) best = {x, y}, bestGain = x - aLo + y - bLo;
    }
    for (long d = bmax; d >= bmin; d -= 2) {
      const long x = std::max(bd(d), aLo);
      const long y = x - d;
      if (y > bHi || y < bLo || (x == aLo && y == bLo)) continue;
      if (aHi - x + bHi - y > bestGain) best = {x, y}, bestGain = aHi - x + bHi - y;
    }
    return best;
  }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  LineChanges& out_;
  std::vector<long> forward_, backward_;
  long offset_ = 0;
};

// Slides each run of changed lines of one side as far down as it goes
// where the line after it equals its first, so that of the scripts of one
// length the one diff(1) prints is chosen: the change after the lines it
// repeats. Runs that meet merge.
void slideDown(const std::vector<uint32_t>& lines, std::vector<bool>& changed) {
  const size_t n = lines.size();
  for (size_t i = 0; i < n; ++i) {
    if (!changed[i]) continue;
    size_t start = i, end = i;
    while (end < n && changed[end]) ++end;
    while (end < n && lines[start] == lines[end]) {
      changed[start++] = false;
      changed[end++] = true;
      while (end < n && changed[end]) ++end;
    }
    i = end;
  }
}

// One place where the texts differ: count lines of a deleted at a, count
// of b inserted at b.
struct Change {
  size_t a, deleted, b, inserted;
};

std::vector<Change> changesOf(const LineChanges& lc) {
  std::vector<Change> changes;
  const size_t n = lc.deleted.size(), m = lc.inserted.size();
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if ((i < n && lc.deleted[i]) || (j < m && lc.inserted[j])) {
      Change c{i, 0, j, 0};
      while (i < n && lc.deleted[i]) ++i, ++c.deleted;
      while (j < m && lc.inserted[j]) ++j, ++c.inserted;
      changes.push_back(c);
    } else {
      ++i, ++j;
    }
  }
  return changes;
}

// A hunk header's range: "start,count", with diff(1)'s short forms: the
// start alone for one line, the line before for none.
std::string range(size_t start, size_t count) {
  if (count == 0) return std::to_string(start) + ",0";
  if (count == 1) return std::to_string(start + 1);
  return std::to_string(start + 1) + "," + std::to_string(count);
}

void appendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

LineChanges diffLines(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  // A line that the other side lacks is in no common subsequence: it is
  // changed outright, and the search runs on the lines left, which spares
  // it texts that share little.
  const uint32_t ids = std::max(a.empty() ? 0 : *std::max_element(a.begin(), a.end()),
                                b.empty() ? 0 : *std::max_element(b.begin(), b.end())) +
                       1;
  std::vector<bool> inA(ids, false), inB(ids, false);
  for (uint32_t id : a) inA[id] = true;
  for (uint32_t id : b) inB[id] = true;
  std::vector<uint32_t> keptA, keptB;
  std::vector<size_t> fromA, fromB;  // where each kept line stands in a, b
  LineChanges changes;
  changes.deleted.assign(a.size(), true);
  changes.inserted.assign(b.size(), true);
  for (size_t i = 0; i < a.size(); ++i) {
    if (inB[a[i]]) keptA.push_back(a[i]), fromA.push_back(i);
  }
  for (size_t j = 0; j < b.size(); ++j) {
    if (inA[b[j]]) keptB.push_back(b[j]), fromB.push_back(j);
  }
  LineChanges kept;
  kept.deleted.assign(keptA.size(), false);
  kept.inserted.assign(keptB.size(), false);
  Differ(keptA, keptB, kept)
      .compare(0, static_cast<long>(keptA.size()), 0, static_cast<long>(keptB.size()));
  for (size_t i = 0; i < keptA.size(); ++i) changes.deleted[fromA[i]] = kept.deleted[i];
  for (size_t j = 0; j < keptB.size(); ++j) changes.inserted[fromB[j]] = kept.inserted[j];
  return changes;
}

std::string unifiedDiff(std::string_view from, std::string_view to, std::string_view fromName,
                        std::string_view toName) {
  if (from == to) return "";
  const std::vector<std::string_view> a = splitLines(from), b = splitLines(to);
  std::vector<uint32_t> ids, idsB;
  numberLines(a, b, ids, idsB);
  LineChanges lc = diffLines(ids, idsB);
  slideDown(ids, lc.deleted);
  slideDown(idsB, lc.inserted);
  const std::vector<Change> changes = changesOf(lc);

  std::string out = "--- " + std::string(fromName) + "\n+++ " + std::string(toName) + "\n";
  const auto ctx = static_cast<size_t>(kContext);
  for (size_t first = 0; first < changes.size();) {
    size_t last = first;
    while (last + 1 < changes.size() &&
           changes[last + 1].a - (changes[last].a + changes[last].deleted) <= 2 * ctx) {
      ++last;
    }
    const Change& f = changes[first];
    const Change& l = changes[last];
    const size_t before = std::min(ctx, f.a);
    const size_t aEnd = l.a + l.deleted;
    const size_t after = std::min(ctx, a.size() - aEnd);
    const size_t aStart = f.a - before, bStart = f.b - before;
    const size_t bEnd = l.b + l.inserted;
    out += "@@ -" + range(aStart, aEnd + after - aStart) + " +" +
           range(bStart, bEnd + after - bStart) + " @@\n";
    size_t i = aStart;
    for (size_t c = first; c <= last; ++c) {
      const Change& ch = changes[c];
      for (; i < ch.a; ++i) appendLine(out, ' ', a[i]);
      for (size_t k = 0; k < ch.deleted; ++k) appendLine(out, '-', a[ch.a + k]);
      for (size_t k = 0; k < ch.inserted; ++k) appendLine(out, '+', b[ch.b + k]);
      i = ch.a + ch.deleted;
    }
    for (; i < aEnd + after; ++i) appendLine(out, ' ', a[i]);
    first = last + 1;
  }
  return out;
}

bool isBinaryText(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace drelk
