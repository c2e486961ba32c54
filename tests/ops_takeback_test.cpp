// adopt's steps, carried on from each state a kill can leave, and what they
// refuse.
#include <unistd.h>

#include <functional>
#include <string>

#include "ops_fixture.h"
#include "ops_link.h"
#include "ops_plan.h"
#include "ops_takeback.h"

namespace drelk::testing {
namespace {

// A repository whose package pkg has the file a, linked at ~/a, then
// saved over by an app with other bytes and bits.
struct SavedOver {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string repoFile = tmp / "repo/pkg/files/a";
  const std::string place = tmp / "home/a";
  const std::string backup = place + ".drelk-backup";

  SavedOver() {
    const packageConfig noIgnores;
    writeFile(repoFile, "old\n");
    EXPECT_OK(applyPackage(packageOf(dirName(repoFile), dirName(place), noIgnores)));
    ::unlink(place.c_str());
    writeFile(place, "new\n", 0600);
  }

  // The work adopt plans for ~/a.
  AdoptWork plan() const {
    const packageConfig noIgnores;
    Result<Survey> survey = surveyPackage(packageOf(dirName(repoFile), dirName(place), noIgnores));
    EXPECT_OK(survey);
    for (const Place& p : survey->places) {
      if (p.target != place) continue;
      EXPECT_EQ(p.state, PlaceState::modified);
      Result<AdoptWork> work = planAdopt(p);
      EXPECT_OK(work);
      return *work;
    }
    ADD_FAILURE() << "no place " << place;
    return {};
  }
};

TEST(OpsTakeback, CarriesOnFromEachStateAKillLeaves) {
  const struct {
    const char* name;
    std::function<void(const SavedOver&, const AdoptWork&)> kill;  // what the killed run did
  } cases[] = {
      {"nothing", [](const SavedOver&, const AdoptWork&) {}},
      {"the backup's copy begun",
       [](const SavedOver&, const AdoptWork& work) { writeFile(work.backupTmp, "ol"); }},
      {"the backup copied",
       [](const SavedOver& w, const AdoptWork&) { writeFile(w.backup, "old\n"); }},
      {"the place's file moved into the repository",
       [](const SavedOver& w, const AdoptWork&) {
         writeFile(w.backup, "old\n");
         ASSERT_OK(renameReplacing(w.place, w.repoFile));
       }},
      {"all of it",
       [](const SavedOver& w, const AdoptWork& work) { ASSERT_OK(carryOutAdopt(work, w.repo)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedOver w;
    const AdoptWork work = w.plan();
    c.kill(w, work);
    EXPECT_OK(carryOutAdopt(work, w.repo));
    EXPECT_EQ(tree(w.tmp.path()), "d home\nl home/a -> " + w.repoFile +
                                      "\nf home/a.drelk-backup 0644 old\\n\nd repo\nd repo/pkg\n"
                                      "d repo/pkg/files\nf repo/pkg/files/a 0600 new\\n\n");
  }
}

// What is no longer as examined stays as it is, and nothing is lost.
TEST(OpsTakeback, RefusesWhatChangedSinceItWasExamined) {
  const struct {
    const char* name;
    std::function<void(const SavedOver&)> change;
    std::string error;  // {P}: the place, {R}: the repository file, {B}: the backup
  } cases[] = {
      {"a file of the user's at the backup name",
       [](const SavedOver& w) { writeFile(w.backup, "mine\n"); },
       "destination already exists: {B}"},
      {"the place saved over once more",
       [](const SavedOver& w) {
         ::unlink(w.place.c_str());
         writeFile(w.place, "newer\n");
       },
       "{P} has changed since it was examined; refusing to adopt it"},
      {"the repository file replaced",
       [](const SavedOver& w) {
         ::unlink(w.repoFile.c_str());
         writeFile(w.repoFile, "old\n");
       },
       "{R} has changed since it was examined; refusing to adopt it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedOver w;
    const AdoptWork work = w.plan();
    c.change(w);
    const std::string before = tree(w.tmp.path());
    const std::string want = replaceAll(
        replaceAll(replaceAll(c.error, "{P}", w.place), "{R}", w.repoFile), "{B}", w.backup);
    EXPECT_EQ(carryOutAdopt(work, w.repo).message(), want);
    EXPECT_EQ(tree(w.tmp.path()), before);
  }
}

TEST(OpsTakeback, TheBackupTakesTheFirstFreeName) {
  const SavedOver w;
  writeFile(w.backup, "x");
  makeLink("nowhere", w.backup + ".1");
  EXPECT_EQ(w.plan().backup, w.backup + ".2");
}

}  // namespace
}  // namespace drelk::testing
