// The road of apply: the steps planned over a home, before anything is
// carried out, and the two runners, which must meet the same steps.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_apply.h"
#include "ops_fixture.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::OpsTest;
using tu::packageOf;

// One home for the packages "other" and "pkg", both linked into home/t
// ("other" first, in name order), planted in tree() notation below the
// temporary directory.
struct Fixture {
  const char* what;
  std::string planted;  // repo/... and home/...
  Conflicts conflicts;
  // What the road meets, in order, paths below the temporary directory.
  std::vector<std::string> steps;
};

const Fixture kFixtures[] = {
    {"a new home, the root and its parents made first",
     "f repo/pkg/files/x 0644 X\nf repo/pkg/files/d/y 0644 Y\nf repo/other/files/o 0644 O\n"
     "d home\n",
     Conflicts::stop,
     {"mkdir home/t", "link home/t/o", "mkdir home/t/d", "link home/t/d/y", "link home/t/x"}},
    {"what is linked already needs no step",
     "f repo/pkg/files/x 0644 X\nf repo/pkg/files/d/y 0644 Y\n"
     "l home/t/x -> {T}/repo/pkg/files/x\nd home/t/d\n",
     Conflicts::stop,
     {"link home/t/d/y"}},
    {"the first conflict of each package, and what comes after it",
     "f repo/pkg/files/a 0644 A\nf repo/pkg/files/b 0644 B\nf repo/other/files/o 0644 O\n"
     "f home/t/a 0644 mine\nl home/t/o -> /elsewhere\n",
     Conflicts::stop,
     {"other: conflict at {T}/home/t/o (points to /elsewhere)",
      "pkg: conflict at {T}/home/t/a (exists and is not a symlink)", "link home/t/b"}},
    {"the place the package before linked is that package's",
     "f repo/pkg/files/shared 0644 P\nf repo/other/files/shared 0644 O\nd home/t\n",
     Conflicts::backUp,
     {"link home/t/shared",
      "pkg: conflict at {T}/home/t/shared (points to {T}/repo/other/files/shared)"}},
    {"a backup, a copy relinked, a folded directory unfolded",
     "f repo/pkg/files/x 0644 X\nf repo/pkg/files/c 0644 C\nf repo/pkg/files/d/y 0644 Y\n"
     "f home/t/x 0644 mine\nf home/t/c 0644 C\nl home/t/d -> ../../repo/pkg/files/d\n",
     Conflicts::backUp,
     {"relinked home/t/c", "relinked home/t/d", "link home/t/d/y",
      "backed up home/t/x to home/t/x.drelk-backup", "link home/t/x"}},
    {"a file in the way of a directory, moved aside for a new one",
     "f repo/pkg/files/d/y 0644 Y\nf repo/other/files/d/z 0644 Z\nf home/t/d 0644 mine\n",
     Conflicts::backUp,
     {"backed up home/t/d to home/t/d.drelk-backup", "mkdir home/t/d", "link home/t/d/z",
      "link home/t/d/y"}},
};

// Writes the scripts of "other" and "pkg", both targeting home/t.
void plantFixture(const tu::TempDir& tmp, const Fixture& f) {
  tu::plant(tmp.path(), tu::replaceAll(f.planted, "{T}", tmp.path()));
  for (const char* name : {"other", "pkg"}) {
    tu::makeDirs(tmp / ("repo/" + std::string(name) + "/files"));
    tu::writeFile(tmp / ("repo/" + std::string(name) + "/config.lua"),
                  "return { target = { default = '" + tmp / "home/t" + "' } }");
  }
}

// A step as the road tells it, paths below tmp shown relative to it.
std::string shownStep(const std::string& tmp, const Told& told) {
  const auto rel = [&](const std::string& path) { return tu::replaceAll(path, tmp + "/", ""); };
  switch (told.what) {
    case Told::What::madeDirectory:
      return "mkdir " + rel(told.place);
    case Told::What::madeLink:
      return "link " + rel(told.place);
    case Told::What::relinked:
      return "relinked " + rel(told.place);
    case Told::What::backedUp:
      return "backed up " + rel(told.place) + " to " + rel(told.backupName);
    case Told::What::conflict:
    case Told::What::scriptError:
      return told.pkg + ": " + told.error.message();
  }
  return "";
}

// The steps planned for each package of the fixture in turn, as the
// survey and the plan give them: no runner, nothing carried out.
std::vector<std::string> plannedSteps(const tu::TempDir& tmp, const Fixture& f) {
  std::vector<std::string> shown;
  Overlay overlay;
  const packageConfig noIgnores;
  for (const char* name : {"other", "pkg"}) {
    Result<Survey> survey = surveyPackage(
        packageOf(tmp / ("repo/" + std::string(name) + "/files"), tmp / "home/t", noIgnores),
        {nullptr, &overlay});
    EXPECT_OK(survey);
    if (!survey.ok()) return shown;
    const std::vector<Step> steps = planSteps(*survey, f.conflicts, &overlay);
    const Place& root = survey->places.front();
    if (!steps.empty() && steps.front().place == 0 && root.state == PlaceState::missing) {
      for (const std::string& dir : survey->parentsToMake) shown.push_back("mkdir " + dir);
    }
    for (const Step& step : steps) {
      const Place& p = survey->places[step.place];
      const std::string none;
      const auto told = [&](Told::What what, const std::string& backup, const Error& error) {
        shown.push_back(shownStep(tmp.path(), Told{what, name, p.target, backup, error}));
      };
      switch (step.act) {
        case Step::Act::conflict:
          told(Told::What::conflict, none, conflictAt(p));
          continue;
        case Step::Act::relink:
          told(Told::What::relinked, none, Error::success());
          continue;
        case Step::Act::backUpAndLink:
        case Step::Act::backUpAndMakeDirectory:
          told(Told::What::backedUp, step.backupName, Error::success());
          break;
        default:
          break;
      }
      told(p.isDir ? Told::What::madeDirectory : Told::What::madeLink, none, Error::success());
    }
    noteSteps(overlay, *survey, steps);
  }
  return shown;
}

std::vector<std::string> expectedSteps(const tu::TempDir& tmp, const Fixture& f) {
  std::vector<std::string> steps;
  for (const std::string& step : f.steps) steps.push_back(tu::replaceAll(step, "{T}", tmp.path()));
  return steps;
}

TEST(OpsApply, TheStepsOfEachHomeBeforeAnythingIsCarriedOut) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.what);
    tu::TempDir tmp;
    plantFixture(tmp, f);
    const std::string before = tu::tree(tmp.path());
    EXPECT_EQ(plannedSteps(tmp, f), expectedSteps(tmp, f));
    EXPECT_EQ(tu::tree(tmp.path()), before);
  }
}

// The road with one runner over the fixture: what it told, and how it ended.
struct Walked {
  std::vector<std::string> told;
  std::string error;
  std::vector<std::string> made;  // every package's, in order
};

template <class R>
Walked walkedWith(const tu::TempDir& tmp, const Fixture& f) {
  Walked walked;
  R runner([&](const Told& told) {
    walked.told.push_back(shownStep(tmp.path(), told));
    return Error::success();
  });
  ApplyOptions options;
  options.backUp = f.conflicts == Conflicts::backUp;
  Result<Repository> repo = Repository::at(tmp / "repo", homeDir());
  const ApplyResult result = applyWith(runner, *repo, {"other", "pkg"}, options);
  walked.error = result.failure.message();
  for (const PackageChanges& changes : result.packages) {
    for (const std::string& place : changes.made) {
      walked.made.push_back(tu::replaceAll(place, tmp.path(), "{T}"));
    }
  }
  return walked;
}

// Record tells every step the plan holds and changes nothing; CarryOut
// carries out the same steps, in the same order, up to the first conflict,
// which ends it, and leaves nothing to do but that conflict.
TEST(OpsApply, RecordAndCarryOutMeetTheSameSteps) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.what);
    tu::TempDir recorded;
    plantFixture(recorded, f);
    const std::string before = tu::tree(recorded.path());
    const Walked record = walkedWith<Record>(recorded, f);
    EXPECT_EQ(tu::tree(recorded.path()), before);
    EXPECT_EQ(record.error, "");
    EXPECT_EQ(record.told, expectedSteps(recorded, f));

    tu::TempDir carried;
    plantFixture(carried, f);
    const Walked carry = walkedWith<CarryOut>(carried, f);
    std::vector<std::string> upToConflict;
    std::string conflict;
    for (const std::string& step : expectedSteps(carried, f)) {
      if (step.find(": ") != std::string::npos) {
        conflict = step;
        break;
      }
      upToConflict.push_back(step);
    }
    EXPECT_EQ(carry.told, upToConflict);
    EXPECT_EQ(carry.error, conflict);
    if (conflict.empty()) {
      EXPECT_EQ(carry.made, record.made);
      // Carried out, the home needs nothing more.
      EXPECT_EQ(walkedWith<Record>(carried, f).told, std::vector<std::string>());
    }
  }
}

}  // namespace
}  // namespace drelk
