// The search of a target root on the worker pool's threads.
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "ops_scan.h"
#include "ops_stale.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::callUnprivileged;
using tu::limitLeaving;
using tu::lines;
using tu::makeChain;
using tu::OpsTest;
using tu::removeDeep;
using tu::scanned;
using tu::ScopedDescriptorLimit;
using tu::shown;
using tu::staleLinks;
using tu::walkedLinks;
using tu::walkedStale;

using OpsScan = OpsTest;

// Walk order compares paths element by element: "a/l" comes before "a-b",
// though "-" sorts before "/" in the text. Links elsewhere are not kept. The
// tree is wide enough for the scan to use its threads.
TEST_F(OpsScan, ScanKeepsTheLinksIntoTheRepositoryInWalkOrder) {
  for (const char* at : {"a-b/l", "a.b", "a/l", "a/z/l", "a0", "b/l", "\xc3\xa9/l", "A/l"}) {
    tu::makeLink(files + "/" + at, home + "/" + at);
  }
  tu::makeLink("../../repo/other/files/rel", home + "/a/rel");
  tu::makeLink("/elsewhere", home + "/a/elsewhere");
  tu::makeLink(tmp / "repo-not", home + "/a/not-within");
  for (int i = 0; i < 60; ++i) {
    const std::string dir = home + "/d" + std::to_string(i % 7) + "/e" + std::to_string(i);
    tu::makeLink(files + "/x", dir + "/l");
    tu::writeFile(dir + "/f", "");
  }
  const TargetLinks scan = scanned(home, repo);
  EXPECT_EQ(shown(scan), shown(walkedLinks(home, repo)));
  ASSERT_GE(scan.links.size(), 9u);
  EXPECT_EQ(scan.links[0].path, home + "/A/l");
  EXPECT_EQ(scan.links[1].path, home + "/a/l");
  EXPECT_EQ(scan.links[2].path, home + "/a/rel");
  EXPECT_EQ(scan.links[2].destination, repo + "/other/files/rel");
  EXPECT_EQ(scan.links[3].path, home + "/a/z/l");
  EXPECT_EQ(scan.links[4].path, home + "/a-b/l");
  EXPECT_EQ(scan.links[5].path, home + "/a.b");
  EXPECT_EQ(scan.links.back().path, home + "/\xc3\xa9/l");
  EXPECT_EQ(scan.links.size(), 9u + 60u);
}

// Two directories whose paths below the root are too long to name, under a
// limit that leaves the root and one descriptor more: a directory with a
// short path opens, one reached element by element cannot (it holds two at
// once). The search fails at the first in walk order, with the links before
// it; the scan, on one thread within that limit, meets the later first.
TEST_F(OpsScan, ScanFailsWithTheFirstErrorInWalkOrderAfterTheLinksBeforeIt) {
  const std::string name(250, 'n');
  tu::makeLink(files + "/gone", home + "/a");
  std::string firstLong;
  for (const char* top : {"b", "d"}) {
    const std::string dir = home + "/" + top + "/" + std::to_string(PATH_MAX);
    makeChain(dir, name, 20, {{"l", files + "/gone"}});
    std::string rel = std::string(top) + "/" + std::to_string(PATH_MAX);
    while (rel.size() < PATH_MAX) rel += "/" + name;
    if (firstLong.empty()) firstLong = home + "/" + rel;
    tu::makeLink(files + "/gone", home + "/" + top + "/0");
    tu::makeLink(files + "/gone", home + "/" + top + "/z");
  }
  for (int i = 0; i < 40; ++i)
    tu::makeLink(files + "/gone", home + "/c/" + std::to_string(i) + "/l");
  tu::makeLink(files + "/gone", home + "/e");

  std::optional<ScopedDescriptorLimit> limit;
  limit.emplace(limitLeaving(2));
  const TargetLinks scan = scanned(home, repo);
  const TargetLinks walked = walkedLinks(home, repo);
  auto found = walkedStale(files, home);
  auto shared = staleLinks(files, home);
  limit.reset();
  EXPECT_EQ(shown(scan), shown(walked));
  EXPECT_EQ(shown(scan), home + "/a -> " + files + "/gone\n" + home + "/b/0 -> " + files +
                             "/gone\nerror: open " + firstLong + ": too many open files\n");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), scan.error.message());
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().message(), scan.error.message());
  removeDeep(home + "/b");
  removeDeep(home + "/d");
}

// Builds a random home below tmp from a seed: names that sort differently
// as text and as paths, deep chains, links into both packages (there and
// gone, absolute and relative), elsewhere and dangling, directories the
// user may not open or search, and now and then paths too long to name whole.
class RandomHome {
 public:
  RandomHome(unsigned seed, const std::string& home, const std::string& repo)
      : rng_(seed), home_(home), repo_(repo) {}

  void build() {
    grow(home_, 0);
    if (pick(4) == 0) {
      deepChains_.push_back(makeChain(home_ + "/" + name() + "-deep", "d", 150 + pick(100)));
      link(deepChains_.back() + "/" + name());
    }
    if (pick(5) == 0) {
      const std::string top = home_ + "/" + name() + "-long";
      deepChains_.push_back(makeChain(top + "/long", std::string(250, 'n'), 18));
      link(top + "/long-" + name());
      link(top + "/long/" + name());
    }
  }

  // Directories whose modes were taken away, to give back.
  const std::vector<std::string>& locked() const { return locked_; }
  const std::vector<std::string>& deepChains() const { return deepChains_; }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::string name() {
    static const char* names[] = {"a", "a-b", "a.b", "a b", "b", "B", "\xc3\xa9", "z"};
    return names[pick(8)];
  }

  void grow(const std::string& dir, int depth) {
    tu::makeDirs(dir);
    for (int n = 1 + pick(5); n > 0; --n) {
      const std::string at = dir + "/" + name();
      if (tu::exists(at)) continue;
      const int roll = pick(10);
      if (roll < 4 && depth < 5) {
        grow(at, depth + 1);
      } else if (roll < 9) {
        link(at);
      } else {
        tu::writeFile(at, "user file");
      }
    }
    if (depth > 0 && pick(12) == 0) {
      chmod(dir.c_str(), pick(2) == 0 ? 0 : 0444);
      locked_.push_back(dir);
    }
  }

  void link(const std::string& at) {
    const std::string pkg = pick(2) == 0 ? "pkg" : "other";
    const std::string files = repo_ + "/" + pkg + "/files";
    switch (pick(6)) {
      case 0:
        tu::makeLink(files + "/there", at);
        break;
      case 1:
        tu::makeLink(files + "/gone/" + name(), at);
        break;
      case 2:
        tu::makeLink(files, at);
        break;
      case 3: {
        std::string up;
        for (size_t i = home_.size(); i < at.size(); ++i) up += at[i] == '/' ? "../" : "";
        tu::makeLink(up + "repo/" + pkg + "/files/gone", at);
        break;
      }
      case 4:
        tu::makeLink(files + "x/gone", at);
        break;
      default:
        tu::makeLink("/nowhere/" + name(), at);
        break;
    }
  }

  std::mt19937 rng_;
  std::string home_, repo_;
  std::vector<std::string> locked_, deepChains_;
};

// The scan by threads against the walk it replaces, on random homes, as a
// user whom permissions bind: the same links in the same order, the same
// error, and the same stale links for each package. Under the listing shim
// (see CMakeLists.txt) entries also vanish between listing and examination.
TEST_F(OpsScan, ScanGivesWhatTheWalkGivesOnRandomHomes) {
  tu::writeFile(files + "/there", "");
  tu::writeFile(otherFiles + "/there", "");
  chmod(tmp.path().c_str(), 0755);
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomHome random(seed, home, repo);
    random.build();
    auto differences = callUnprivileged([&] {
      // For some seeds a limit that leaves one descriptor besides the root's:
      // a directory too long to name whole then fails to open.
      ScopedDescriptorLimit limit(seed % 3 == 0 ? limitLeaving(2) : 128);
      std::string out;
      const std::string scan = shown(scanned(home, repo));
      const std::string walked = shown(walkedLinks(home, repo));
      if (scan != walked) out += "scan:\n" + scan + "walk:\n" + walked;
      for (const std::string& pkgFiles : {files, otherFiles}) {
        auto plain = walkedStale(pkgFiles, home);
        auto shared = staleLinks(pkgFiles, home);
        const std::string a = plain.ok() ? lines(*plain) : plain.error().message();
        const std::string b = shared.ok() ? lines(*shared) : shared.error().message();
        if (a != b) out += "stale links of " + pkgFiles + ":\n" + b + "walk:\n" + a;
      }
      return out;
    });
    if (differences) {
      EXPECT_EQ(*differences, "");
    }
    for (const std::string& dir : random.locked()) chmod(dir.c_str(), 0755);
    for (const std::string& deep : random.deepChains())
      removeDeep(deep.substr(0, deep.find('/', home.size() + 1)));
    tu::removeAll(home);
  }
}

// Failures in several places of a home wide enough for the scan to share it
// among its threads: the listing shim names in every directory a directory
// "zz-eio" that fails to open, as on a failing disk. Whichever member meets
// which failure, and in whatever order, status fails with the first in walk
// order, as the reference program's walk does; the runs are repeated, since
// the threads share the work differently each time.
TEST_F(OpsScan, SeveralMembersFailingInSeveralPlacesGiveTheFirstInWalkOrder) {
#ifndef DRELK_READDIR_SHIM
  GTEST_SKIP() << "needs the listing shim (Linux with glibc)";
#else
  tu::World w;
  w.pkg("a", "return { target = { default = '~/t' } }");
  for (int i = 0; i < 64; ++i) {
    const std::string dir = w.home + "/t/" + std::to_string(i / 8) + "/" + std::to_string(i);
    tu::makeLink(w.files("a") + "/gone", dir + "/l");
  }
  std::map<std::string, std::string> env = w.env;
  env["LD_PRELOAD"] = DRELK_READDIR_SHIM;
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1";
  env["DRELK_SHIM_PHANTOMS"] = "zz-eio:e";
  const std::string err = "drelk: a: open " + w.home + "/t/0/0/zz-eio: input/output error\n";
  for (const std::string& bin : {tu::drelkBinary(), tu::drelkBinary() + "_reference"}) {
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(bin + ", run " + std::to_string(run));
      ASSERT_TRUE(tu::Ran(tu::runProgram(bin, {"status"}, env, w.cwd, ""), "", err, 1));
    }
  }
#endif
}

// The runs with the listing shim preloaded (DRELK_SHIM_EXPECTED set) must
// reach it, or they would only repeat the plain runs.
TEST_F(OpsScan, ListingsSayWhatTheShimMakesThemSay) {
  if (std::getenv("DRELK_SHIM_EXPECTED") == nullptr) return;  // a plain run
  tu::TempDir dir;
  tu::writeFile(dir / "file", "");
  DIR* d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> seen;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, "file") == 0) {
      EXPECT_EQ(e->d_type, std::getenv("DRELK_SHIM_UNKNOWN_KINDS") ? DT_UNKNOWN : DT_REG);
    }
    seen.push_back(e->d_name);
  }
  closedir(d);
  const char* phantoms = std::getenv("DRELK_SHIM_PHANTOMS");
  EXPECT_EQ(seen.size(),
            3u + (phantoms ? std::count(phantoms, phantoms + strlen(phantoms), ',') + 1u : 0u));
}

}  // namespace
}  // namespace drelk
