// The lexical path operations against a reference written element by
// element: clean, join, dirName/baseName, relPath and liesWithin. The input
// is two paths separated by a NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "path.h"

namespace {

using fuzzcheck::show;
using Elements = std::vector<std::string>;

struct Split {
  bool rooted = false;
  Elements elements;
};

// The elements of the lexical normal form: empty and "." elements dropped,
// ".." cancelling the element before it, dropped after the root.
Split normalElements(std::string_view path) {
  Split out;
  out.rooted = !path.empty() && path[0] == '/';
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.elements.empty() && out.elements.back() != "..") {
        out.elements.pop_back();
      } else if (!out.rooted) {
        out.elements.emplace_back("..");
      }
      continue;
    }
    out.elements.emplace_back(e);
  }
  return out;
}

std::string render(const Split& s) {
  std::string out = s.rooted ? "/" : "";
  for (size_t i = 0; i < s.elements.size(); ++i) {
    if (i > 0) out += '/';
    out += s.elements[i];
  }
  return out.empty() ? "." : out;
}

std::string refClean(std::string_view path) { return render(normalElements(path)); }

// The lexical relative path, or false where the operation must fail.
bool refRel(std::string_view base, std::string_view target, std::string& out) {
  const Split b = normalElements(base);
  const Split t = normalElements(target);
  if (b.rooted != t.rooted) return false;
  size_t shared = 0;
  while (shared < b.elements.size() && shared < t.elements.size() &&
         b.elements[shared] == t.elements[shared]) {
    ++shared;
  }
  Split r;
  for (size_t i = shared; i < b.elements.size(); ++i) {
    if (b.elements[i] == "..") return false;  // cannot climb back out of a ".."
    r.elements.emplace_back("..");
  }
  for (size_t i = shared; i < t.elements.size(); ++i) r.elements.push_back(t.elements[i]);
  out = render(r);
  return true;
}

// Element-wise containment of clean paths.
bool refWithin(const std::string& path, const std::string& dir) {
  const Split p = normalElements(path);
  const Split d = normalElements(dir);
  if (p.rooted != d.rooted || d.elements.size() > p.elements.size()) return false;
  for (size_t i = 0; i < d.elements.size(); ++i) {
    if (p.elements[i] != d.elements[i]) return false;
  }
  return true;
}

void checkClean(const std::string& p) {
  const std::string c = drelk::clean(p);
  const std::string ctx = "clean(" + show(p) + ") = " + show(c);
  FUZZ_CHECK(c == refClean(p), ctx + ", expected " + show(refClean(p)));
  FUZZ_CHECK(drelk::clean(c) == c, "not idempotent: " + ctx);
  FUZZ_CHECK(c == "/" || c.back() != '/', "trailing slash: " + ctx);
  FUZZ_CHECK(c.find("//") == std::string::npos, "doubled slash: " + ctx);
  FUZZ_CHECK(drelk::join(drelk::dirName(c), drelk::baseName(c)) == c,
             "dirName " + show(drelk::dirName(c)) + " and baseName " +
                 show(drelk::baseName(c)) + " do not rebuild " + ctx);
}

void checkJoin(const std::string& a, const std::string& b) {
  const std::string j = drelk::join(a, b);
  std::string expected;
  if (!a.empty() || !b.empty()) expected = refClean(a.empty() ? b : b.empty() ? a : a + "/" + b);
  FUZZ_CHECK(j == expected, "join(" + show(a) + ", " + show(b) + ") = " + show(j) +
                                ", expected " + show(expected));
  FUZZ_CHECK(drelk::join(std::vector<std::string>{a, b}) == j,
             "list join differs for " + show(a) + ", " + show(b));
}

void checkRel(const std::string& base, const std::string& target) {
  const drelk::Result<std::string> r = drelk::relPath(base, target);
  std::string expected;
  const bool shouldWork = refRel(base, target, expected);
  const std::string ctx = "relPath(" + show(base) + ", " + show(target) + ")";
  FUZZ_CHECK(r.ok() == shouldWork,
             ctx + (r.ok() ? " = " + show(r.value()) + ", expected a failure" : " failed: " + r.error().message()));
  if (!r.ok()) return;
  FUZZ_CHECK(r.value() == expected, ctx + " = " + show(r.value()) + ", expected " + show(expected));
  // The way back: base joined with the relative path is the clean target.
  FUZZ_CHECK(drelk::join(base.empty() ? "." : base, r.value()) == drelk::clean(target),
             "join(base, " + ctx + ") is not the clean target");
}

void checkWithin(const std::string& p, const std::string& d) {
  const std::string cp = drelk::clean(p);
  const std::string cd = drelk::clean(d);
  const bool got = drelk::liesWithin(cp, cd);
  const std::string ctx = "liesWithin(" + show(cp) + ", " + show(cd) + ")";
  // The rule is textual: equal, or dir followed by "/" is a prefix. For the
  // root and for "." that is narrower than containment by elements (nothing
  // but the directory itself lies within them), so those two are held to
  // the textual rule; every other clean directory must agree with elements.
  if (cd == "/" || cd == ".") {
    FUZZ_CHECK(got == (cp == cd), ctx);
    return;
  }
  FUZZ_CHECK(got == refWithin(cp, cd), ctx + " = " + (got ? "true" : "false"));
  FUZZ_CHECK(drelk::hasPrefix(p, d) == (p.compare(0, d.size(), d) == 0 && p.size() >= d.size()),
             "hasPrefix(" + show(p) + ", " + show(d) + ")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;  // long paths add nothing but time
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string a = input.substr(0, nul);
  const std::string b = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  const std::string absA = "/" + a;
  const std::string absB = "/" + b;

  checkClean(a);
  checkClean(b);
  checkJoin(a, b);
  checkRel(a, b);
  checkRel(absA, absB);  // two absolute paths never fail
  checkRel(absA, b);
  checkWithin(a, b);
  checkWithin(absA, absB);
  checkWithin(absA + "/" + b, absA);
  FUZZ_CHECK(drelk::leavesBase(a) == (a == ".." || a.rfind("../", 0) == 0), "leavesBase(" + show(a) + ")");
  return 0;
}
