// The adopt command: the home's version of a place becomes the package's
// file, the repository's kept beside it.
#include <algorithm>

#include "main.h"
#include "ops_plan.h"
#include "ops_takeback.h"

namespace drelk {
namespace {

struct AdoptArgs {
  std::vector<std::string> paths;
  bool dryRun = false;
};

Result<AdoptArgs> parseAdoptArgs(const Args& args) {
  AdoptArgs parsed;
  for (const std::string& arg : args) {
    if (arg == "--dry-run") {
      parsed.dryRun = true;
    } else if (hasPrefix(arg, "-")) {
      return Error("unknown flag " + quote(arg));
    } else {
      parsed.paths.push_back(arg);
    }
  }
  if (parsed.paths.empty()) return Error("missing path");
  return parsed;
}

std::string stateWord(PlaceState state) {
  switch (state) {
    case PlaceState::linked:
      return "linked";
    case PlaceState::missing:
      return "missing";
    case PlaceState::copy:
      return "a copy";
    case PlaceState::modified:
      return "modified";
    case PlaceState::blocked:
      return "blocked";
    case PlaceState::foreign:
      return "a link that leads elsewhere";
    case PlaceState::moved:
      return "a link left by a moved repository";
  }
  return "";
}

Error refused(const std::string& path, const std::string& why) {
  return Error("cannot adopt " + showPath(path) + ": " + why);
}

// A place of a package's file, as a survey of the package finds it.
struct PackagePlace {
  std::string pkgName;
  Place place;
};

// The place of a package's file that absPath names; none when no package
// has a file there.
Result<std::optional<PackagePlace>> placeAt(Repository& repo, const std::string& absPath) {
  TRY_ASSIGN(const std::optional<PackageSpec> owner, findPackageOfPlace(repo, absPath));
  if (!owner) return std::optional<PackagePlace>();
  // The package's script ran for the lookup: it has a target root here.
  TRY_ASSIGN(const PackageState* state, repo.package(owner->pkgName));
  const Package& pkg = state->pkg;
  Result<Survey> survey = surveyPackage(viewOf(repo, *state));
  if (!survey.ok()) return Error::wrap(showPath(pkg.name), survey.error());
  for (Place& p : survey->places) {
    if (p.rel == owner->relPath) return std::optional<PackagePlace>({pkg.name, std::move(p)});
  }
  return std::optional<PackagePlace>();  // a file the package ignores
}

// What adopt takes at path: a place that is modified or a copy; anything
// else is refused, naming the path and its state.
Result<AdoptWork> examine(Repository& repo, const std::string& path) {
  TRY_ASSIGN(const std::string abs, absPath(path));
  TRY_ASSIGN(const std::optional<PackagePlace> found, placeAt(repo, abs));
  if (!found) return refused(abs, "it is no place of a package's file");
  const Place& p = found->place;
  if (!p.failure.ok()) return p.failure;
  if (p.isDir) return refused(abs, "it is the place of a directory");
  if (p.state != PlaceState::modified && p.state != PlaceState::copy) {
    return refused(abs, "it is " + stateWord(p.state));
  }
  if (p.sourceIsLink) return refused(abs, "its repository file is a symbolic link");
  return planAdopt(p);
}

}  // namespace

std::string adoptedLine(const AdoptWork& work) {
  if (work.backup.empty()) return "adopted " + showPath(work.place) + "\n";
  return "adopted " + showPath(work.place) + " (the repository's version is kept at " +
         showPath(work.backup) + ")\n";
}

Result<std::string> packageAdoptingFrom(Repository& repo, const std::string& absPath) {
  Result<std::optional<PackagePlace>> found = placeAt(repo, absPath);
  if (!found.ok() || !*found) return std::string();
  const Place& p = (*found)->place;
  const bool adoptable = (p.state == PlaceState::modified || p.state == PlaceState::copy);
  return adoptable && !p.isDir && !p.sourceIsLink ? (*found)->pkgName : std::string();
}

Error adoptCmd(const Args& args) {
  TRY_ASSIGN(const AdoptArgs parsed, parseAdoptArgs(args));
  TRY_ASSIGN(Repository repo, Repository::find());
  // One command that changes the repository at a time, after what killed
  // runs left is finished: an adopt cut short among them.
  Fd lock;
  if (!parsed.dryRun) {
    TRY_ASSIGN(lock, holdRepository(repo.path(), true));
  }
  std::vector<AdoptWork> works;
  for (const std::string& path : parsed.paths) {
    TRY_ASSIGN(AdoptWork work, examine(repo, path));
    const bool again = std::any_of(works.begin(), works.end(),
                                   [&](const AdoptWork& w) { return w.place == work.place; });
    if (!again) works.push_back(std::move(work));
  }
  if (parsed.dryRun) {
    std::string lines;
    for (const AdoptWork& w : works) {
      lines += "dry-run: adopt " + showPath(w.place) + "\n";
      if (!w.backup.empty()) {
        lines += "dry-run: keep the repository's version at " + showPath(w.backup) + "\n";
      }
    }
    return writeOut(lines);
  }
  // Every adopt is noted before the first begins, so that the next run
  // finishes all of them, whatever a kill cut short.
  TRY_ASSIGN(const Note note, noteAdopt(repo.path(), works));
  for (const AdoptWork& w : works) {
    TRY(carryOutAdopt(w, repo.path()));
    TRY(writeOut(adoptedLine(w)));
  }
  return Error::success();
}

}  // namespace drelk
