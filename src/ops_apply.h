// The road of apply, walked once for the real run and its dry run alike:
// each package in order is loaded, surveyed as the packages before it left
// its places, planned, and handed to a runner, which carries the steps out
// (CarryOut) or records them (Record) and finds the package's stale links.
// Nothing here prints: what the road meets is told to the caller as it
// goes, and the caller prints it.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ops_plan.h"
#include "ops_search.h"
#include "ops_stale.h"
#include "path.h"
#include "repo.h"

namespace drelk {

// The flags of apply.
struct ApplyOptions {
  bool prune = false;   // the stale links left at the end are removed
  bool dryRun = false;  // the steps are recorded, never carried out
  bool backUp =
      false;  // what stands in the way is moved aside, or replaced where that loses nothing
  bool pruneOrphans = false;  // the orphan links are found at the end (ApplyResult::orphans)
  bool noHooks = false;       // no after_apply hook runs after the road (the caller's to run)
  // The packages the command line names, as given: the road is walked for
  // those alone, and one of them without a script or switched off here is
  // an error (linksPackage). None: every package.
  std::vector<std::string> packages;

  Conflicts conflicts() const { return backUp ? Conflicts::backUp : Conflicts::stop; }
};

// One thing the road tells as it meets it, in order. Its fields live only
// for the call that tells it.
struct Told {
  enum class What {
    madeDirectory,  // a directory made at place (or, by a dry run, to be made)
    madeLink,       // a link made at place
    relinked,       // what stood at place replaced by its link or directory
    backedUp,       // what stood at place moved aside to backupName
    conflict,       // a dry run: the real run stops at error, which names place
    scriptError,    // a dry run: the package's script failed with error
  };
  What what;
  const std::string& pkg;  // the package's name
  const std::string& place;
  const std::string& backupName;
  const Error& error;
};
using Tell = std::function<Error(const Told&)>;

// What the road did, or for a dry run would do, at one package's places,
// in the order done: for what runs after apply, per package.
struct PackageChanges {
  std::string name;
  std::string targetRoot;
  std::vector<std::string> afterApply;  // its script's hook (packageConfig::hooks)
  std::vector<std::string> made;      // directories (those above the target root too) and links
  std::vector<std::string> relinked;  // places whose entry was replaced, losing nothing
  std::vector<std::pair<std::string, std::string>> backedUp;  // place, and where its entry went
  // Its stale links, less those a step of the run moved aside or replaced:
  // those --prune removes, or the dialogue offers.
  std::vector<std::string> stale;
};

// What the road did in all, up to what ended it.
struct ApplyResult {
  // Every package whose steps it reached, in order: where a package failed
  // while they were carried out, the last, with what was done before.
  std::vector<PackageChanges> packages;
  std::vector<std::string> stale;  // their stale links in order (PackageChanges::stale)
  // A dry run's: those of stale whose destination a later step of the run
  // makes, which prune at the end then skips, as stale no longer.
  std::vector<std::string> mendedLater;
  bool toldFindings = false;       // a dry run told a conflict or a script error
  // With pruneOrphans, after a whole run: the links below the target roots
  // linked into that lead to an entry of a package (one switched off here
  // too) which no package makes at that place (isOrphanLink), package by
  // package in name order, each in walk order.
  std::vector<TargetLinks::Link> orphans;
  // What ended the road early, wrapped as "PKG: reason" but for the failure
  // to examine the script or the files directory; success when it went to
  // the end. The stale links are then none: they are handled only after a
  // whole run.
  Error failure;
};

// What handles the steps planned for each package: carries them out, or
// records them. One runner serves one run, package after package.
class Runner {
 public:
  explicit Runner(Tell tell) : tell_(std::move(tell)) {}
  virtual ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // What the steps handed over so far leave where the file system does not
  // show it: the survey and the plan ask it first. None when they are
  // carried out.
  virtual const Overlay* overlay() const { return nullptr; }
  // Asked right before a package's survey: the links a search already
  // found below its target root, which the survey then need not look at.
  virtual const KnownLinks* known(const PackageView&) { return nullptr; }
  // What the road does with a script that failed: ends the run with it, or
  // tells it and goes on.
  virtual Error scriptFailed(const Package& pkg, const Error& error) = 0;
  // Handles the steps of one package, telling each, and finds its stale
  // links (changes.stale). A failure ends the run.
  virtual Error run(const PackageView& on, const Survey& survey, const std::vector<Step>& steps,
                    PackageChanges& changes) = 0;
  // Whether it told a conflict or a script error and went on.
  virtual bool toldFindings() const { return false; }

  StaleSearch& search() { return search_; }

 protected:
  Error tell(Told::What what, const std::string& pkg, const std::string& place,
             const std::string& backupName = "", const Error& error = Error::success()) const;

 private:
  Tell tell_;
  StaleSearch search_;
};

// Carries the steps out in order, telling each as it is done: the first
// conflict, or failure, ends the run, and what was done before stays. Then
// the package's stale links are searched for. A script that fails ends the
// run.
class CarryOut : public Runner {
 public:
  using Runner::Runner;
  Error scriptFailed(const Package& pkg, const Error& error) override;
  Error run(const PackageView& on, const Survey& survey, const std::vector<Step>& steps,
            PackageChanges& changes) override;
};

// Changes nothing: notes each step in the overlay, as if carried out, and
// tells it (a conflict too, and goes on); the package's stale links are
// those the search finds now, less those whose destination a step before
// makes. It searches the target root before the survey (known), for the
// links it finds, and a failure of that search ends the run after the
// package's steps are told, where the real run's search would. A script
// that fails is told, and the run goes on.
class Record : public Runner {
 public:
  using Runner::Runner;
  const Overlay* overlay() const override { return &overlay_; }
  const KnownLinks* known(const PackageView& on) override;
  Error scriptFailed(const Package& pkg, const Error& error) override;
  Error run(const PackageView& on, const Survey& survey, const std::vector<Step>& steps,
            PackageChanges& changes) override;
  bool toldFindings() const override { return toldFindings_; }

 private:
  Overlay overlay_;
  bool toldFindings_ = false;
  // The search of the package's target root, made before its survey (for
  // the links it knows) and told after it, in the real run's order.
  std::optional<Result<std::vector<std::string>>> searched_;
};

// Whether the road links the package of state: not one passed over (no
// script, switched off here, no files directory, or one that is a link,
// which the walk never enters). A package the command line names (named)
// is passed over only for its files: without a script it fails with "%s:
// not a package (no config.lua)", switched off here with "%s: target
// disabled for this platform". A script that failed is handed to
// scriptFailed, whose failure ends this; it is passed over otherwise.
Result<bool> linksPackage(const PackageState& state, bool named,
                          const std::function<Error(const Error&)>& scriptFailed);

// Walks the road for the packages names of repo, in order, with runner.
// A package is passed over silently without a script, when switched off
// here, or when its files directory is missing or a link (it is never
// entered, so nothing is made for it). The first failure ends it
// (ApplyResult::failure); what was done before stays. Then, with
// pruneOrphans, the orphan links are looked for (changing nothing).
ApplyResult applyWith(Runner& runner, Repository& repo, const std::vector<std::string>& names,
                      const ApplyOptions& options);

// applyWith the runner options call for: Record for a dry run, else CarryOut.
ApplyResult applyPackages(Repository& repo, const std::vector<std::string>& names,
                          const ApplyOptions& options, const Tell& tell);

// ---- After the road ----

// Removes each of result's orphan links while it still leads where it did
// (removeLinkLeadingTo), telling removed of each it removes; the first
// failure ends it, and the links before it stay removed.
Error removeOrphans(const ApplyResult& result,
                    const std::function<Error(const std::string&)>& removed);

// The stale links that prune at the end of the real run removes, as its
// dry run foresees them: with prune, result's stale links but those a
// later step of the run makes the destination of (mendedLater), which it
// then skips; none without.
std::set<std::string> prunedAtEnd(const ApplyOptions& options, const ApplyResult& result);

// An after_apply hook due once the road is walked: that of a package with
// one whose places the run changed, or a dry run would, with those places:
// what it made, relinked and backed up, then those of its stale links in
// pruned (removed by prune at the end, or unlinked by the dialogue).
struct HookDue {
  const PackageChanges* changes;  // into the ApplyResult
  std::vector<std::string> places;
};
// The hooks due after result, in package order.
std::vector<HookDue> hooksDue(const ApplyResult& result, const std::set<std::string>& pruned);

}  // namespace drelk
