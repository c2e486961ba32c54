// What the survey makes of each place, and the overlay a dry run plans
// each package after.
#include <string>

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "ops_plan.h"
#include "testutil.h"

namespace drelk {
namespace {

namespace tu = drelk::testing;
using tu::OpsTest;
using tu::packageOf;

using OpsPlan = OpsTest;

// The one file place of a package linking "x" into home/t, as the survey
// finds it.
Place surveyedX(const std::string& files, const std::string& home, const packageConfig& cfg) {
  auto survey = surveyPackage(packageOf(files, home + "/t", cfg));
  EXPECT_OK(survey);
  if (!survey.ok() || survey->places.size() != 2) return {};
  return survey->places[1];
}

// What --backup may do with each thing that stands in the way.
TEST_F(OpsPlan, WhatStandsInTheWayAndWhatBackupMayDoWithIt) {
  tu::writeFile(files + "/x", "X");
  tu::writeFile(otherFiles + "/y", "Y");
  struct Case {
    const char* what;
    std::function<void(const std::string& place)> make;
    PlaceState state;
    InTheWay inTheWay;
  };
  const std::string x = files + "/x";
  const Case cases[] = {
      {"a copy", [&](auto& at) { tu::writeFile(at, "X"); }, PlaceState::copy, InTheWay::replace},
      {"an edit", [&](auto& at) { tu::writeFile(at, "edited"); }, PlaceState::modified,
       InTheWay::backUp},
      {"a link elsewhere", [&](auto& at) { tu::makeLink("/elsewhere", at); }, PlaceState::foreign,
       InTheWay::backUp},
      {"another package's file", [&](auto& at) { tu::makeLink(otherFiles + "/y", at); },
       PlaceState::foreign, InTheWay::keep},
      {"a stale link into the repository",
       [&](auto& at) { tu::makeLink(otherFiles + "/gone", at); }, PlaceState::foreign,
       InTheWay::replace},
      {"a moved repository's link", [&](auto& at) { tu::makeLink("/old/pkg/files/x", at); },
       PlaceState::moved, InTheWay::replace},
      {"the file spelled relative", [&](auto& at) { tu::makeLink("../../repo/pkg/files/x", at); },
       PlaceState::foreign, InTheWay::replace},
      {"a link to the repository's directory", [&](auto& at) { tu::makeLink(repo, at); },
       PlaceState::foreign, InTheWay::keep},
      {"a directory", [&](auto& at) { tu::makeDirs(at); }, PlaceState::blocked, InTheWay::backUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string place = home + "/t/x";
    tu::removeAll(home);
    tu::makeDirs(home + "/t");
    c.make(place);
    const Place p = surveyedX(files, home, noIgnores);
    EXPECT_OK(p.failure);
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.inTheWay, c.inTheWay);
  }
}

// A place through which the repository is reached is never moved aside,
// however it is named.
TEST_F(OpsPlan, TheWayToTheRepositoryStaysInTheWay) {
  // The place of the package's file "repo" below tmp is the repository.
  tu::writeFile(files + "/repo", "R");
  auto survey = surveyPackage(packageOf(files, tmp.path(), noIgnores));
  ASSERT_OK(survey);
  ASSERT_EQ(survey->places.size(), 2u);
  EXPECT_EQ(survey->places[1].state, PlaceState::blocked);
  EXPECT_EQ(survey->places[1].inTheWay, InTheWay::keep);
  EXPECT_EQ(planSteps(*survey, Conflicts::backUp).front().act, Step::Act::conflict);
}

// One place, however a path spells it: relative to the current directory,
// or through a link among its parents; below a directory planned anew,
// every place is gone, whatever the disk holds there now.
TEST_F(OpsPlan, TheOverlayKnowsAPlaceByAnySpelling) {
  tu::makeDirs(home + "/t");
  tu::makeLink(".", home + "/here");
  tu::makeLink(tmp / "elsewhere", home + "/t/d");
  tu::makeDirs(tmp / "elsewhere");
  tu::writeFile(tmp / "elsewhere/y", "not gone on disk");
  Overlay overlay;
  overlay.madeLink(home + "/t/x", files + "/x");
  {
    tu::ScopedCwd cwd(home);
    auto planned = overlay.at("t/x");
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(planned->kind, Overlay::Kind::link);
    EXPECT_EQ(planned->text, files + "/x");
  }
  auto through = overlay.at(home + "/here/t/x");
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->kind, Overlay::Kind::link);
  EXPECT_FALSE(overlay.at(home + "/here/t/other").has_value());

  // Looked at through the link first, then planned anew.
  EXPECT_FALSE(overlay.at(home + "/t/d/y").has_value());
  overlay.movedAside(home + "/t/d", home + "/t/d.drelk-backup");
  overlay.madeDirectory(home + "/here/t/d");
  auto below = overlay.at(home + "/t/d/y");
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(below->kind, Overlay::Kind::gone);
  auto noDirectory = overlay.at(home + "/t/x/z");
  ASSERT_TRUE(noDirectory.has_value());
  EXPECT_EQ(noDirectory->kind, Overlay::Kind::noDirectory);
}

}  // namespace
}  // namespace drelk
