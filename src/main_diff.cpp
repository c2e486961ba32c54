// The diff command: what an app wrote over a link, against the
// repository's file.
#include <cstdio>

#include "main.h"
#include "ops_apply.h"
#include "ops_plan.h"
#include "util_diff.h"

namespace drelk {
namespace {

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What diff prints of one modified place: the unified diff from the
// repository file to the place, or a line for binary files, then a line
// for permission bits that differ.
Result<std::string> diffOf(const Place& p) {
  TRY_ASSIGN(const struct stat source, statPath(p.source));
  TRY_ASSIGN(const std::string from, readWholeFile(p.source));
  TRY_ASSIGN(const std::string to, readWholeFile(p.target));
  const std::string repoFile = showPath(p.source), place = showPath(p.target);
  std::string out;
  if (isBinaryText(from) || isBinaryText(to)) {
    if (from != to) out = "binary files " + repoFile + " and " + place + " differ\n";
  } else {
    out = unifiedDiff(from, to, repoFile, place);
  }
  if ((source.st_mode & 07777) != (p.seen.st_mode & 07777)) {
    out += "mode " + octal(source.st_mode) + " -> " + octal(p.seen.st_mode) + " " + place + "\n";
  }
  return out;
}

}  // namespace

Error diffCmd(const Args& args) {
  for (const std::string& arg : args) {
    if (hasPrefix(arg, "-")) return Error("unknown flag " + quote(arg));
  }
  TRY_ASSIGN(Repository repo, Repository::find());
  TRY_ASSIGN(const Scope scope, selectPackages(repo, args));
  bool differs = false;
  for (const std::string& name : scope.names) {
    TRY_ASSIGN(const PackageState* state, repo.package(name));
    TRY_ASSIGN(const bool links, linksPackage(*state, scope.named, [&](const Error& failed) {
                 return Error::wrap(showPath(name), failed);
               }));
    if (!links) continue;
    Result<Survey> survey = surveyPackage(viewOf(repo, *state));
    if (!survey.ok()) return Error::wrap(showPath(name), survey.error());
    for (const Place& p : survey->places) {
      if (p.isDir || p.state != PlaceState::modified) continue;
      Result<std::string> shown = diffOf(p);
      if (!shown.ok()) return Error::wrap(showPath(name), shown.error());
      TRY(writeOut(*shown));
      differs = true;
    }
  }
  return differs ? errFindings : Error::success();
}

}  // namespace drelk
