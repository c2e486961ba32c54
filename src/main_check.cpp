// check: where each repository directory stands, the state of each place, and the report.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "config.h"
#include "main.h"
#include "ops_note.h"
#include "ops_plan.h"
#include "ops_search.h"
#include "ops_stale.h"
#include "ops_walk.h"
#include "path.h"
#include "repo.h"
#include "util_pool.h"

namespace drelk {
namespace {

// Where a repository directory stands as check tells it, before its places
// are looked at.
enum class Verdict { package, notAPackage, scriptError, off, notApplied, passedOver };

// One repository directory as check sees it.
struct Checked {
  Package pkg;
  Verdict standing = Verdict::package;
  std::string detail;  // a script error's message, the missing target root, or a files link's text
  std::vector<std::string> unknownKeys;  // of its script's table, noted
  const PackageState* state = nullptr;   // kept by the repository
  const LoadedPackage* loaded = nullptr;  // where the script names a target root here
  bool hasFiles = false;
  // The target root can be looked at: one below a file is no root to
  // search, and its survey tells its places blocked.
  bool rootSeen = true;
  // What the searches found of it: its stale links, and its links below
  // each target root; or what ended a search.
  Error searchFailed;
  std::vector<std::string> stale;
  std::vector<const TargetLinks::Link*> owned;
};

// One thing not in order: a state word of the table, or stale, or orphan;
// or a note, which tells of something in order that may surprise.
struct Finding {
  const char* state;
  std::string path;
  std::string text;  // the link's text, where there is one
};

const char kNote[] = "note";

bool isNote(const Finding& f) { return f.state == kNote; }

// The findings in the order of their counts; work under way (an entry
// drelk makes beside a place) puts nothing out of order.
const char* const kStates[] = {"missing", "copy",  "modified", "blocked", "foreign",
                               "moved",   "stale", "orphan",   "unread",  "under way"};
const char* const kUnderWay = "under way";

const char* stateWord(PlaceState state) {
  switch (state) {
    case PlaceState::linked: return "linked";
    case PlaceState::missing: return "missing";
    case PlaceState::copy: return "copy";
    case PlaceState::modified: return "modified";
    case PlaceState::blocked: return "blocked";
    case PlaceState::foreign: return "foreign";
    case PlaceState::moved: return "moved";
  }
  return "";
}

// Where the directory at name stands, as check tells it: a package whose
// target root lies below a link that leads nowhere is not applied yet,
// unless it lies inside its files directory, which the survey refuses.
Result<Checked> settle(Repository& repo, const std::string& name) {
  TRY_ASSIGN(const PackageState* state, repo.package(name));
  Checked c;
  c.state = state;
  c.pkg = state->pkg;
  c.unknownKeys = state->unknownKeys;
  switch (state->standing) {
    case Standing::noScript:
      c.standing = Verdict::notAPackage;
      return c;
    case Standing::off:
      c.standing = Verdict::off;
      return c;
    case Standing::scriptError:
      c.standing = Verdict::scriptError;
      c.detail = state->failure.message();
      return c;
    case Standing::filesLink:
      c.standing = Verdict::passedOver;
      c.detail = state->filesLink;
      c.hasFiles = true;
      c.loaded = &state->loaded;
      return c;
    case Standing::noFiles:
    case Standing::ready:
      break;
  }
  c.hasFiles = state->standing == Standing::ready;
  const TargetRoot& root = state->root;
  if (root.gone && danglingOnTheWay(root.text).ok() &&
      refuseTargetInsideFiles(state->pkg.files, root).ok()) {
    c.standing = Verdict::notApplied;
    c.detail = root.text;
  }
  c.rootSeen = root.identity.has_value();
  c.loaded = &state->loaded;
  return c;
}

// A package the command line names must be one that check can look at.
Error refuseUnchecked(const Checked& c) {
  if (c.standing == Verdict::notAPackage) {
    return Error(showPath(c.pkg.name) + ": not a package (no config.lua)");
  }
  if (c.standing == Verdict::off) return Error::wrap(showPath(c.pkg.name), errTargetDisabled);
  return Error::success();
}

// The places of a survey that are not linked: every file's, and a
// directory's where nothing below it is told (an empty directory that
// cannot be made, say), in walk order.
Result<std::vector<Finding>> placeFindings(const Survey& survey) {
  const std::vector<Place>& places = survey.places;
  std::vector<Finding> findings;
  std::vector<char> toldBelow(places.size(), 0);
  Error failed;  // the first in walk order
  for (size_t i = places.size(); i-- > 0;) {
    const Place& p = places[i];
    const bool told = p.state != PlaceState::linked && !(p.isDir && toldBelow[i]);
    if (told) {
      if (!p.failure.ok() && p.state != PlaceState::blocked) failed = p.failure;
      const bool hasText = p.state == PlaceState::foreign || p.state == PlaceState::moved;
      findings.push_back({stateWord(p.state), p.target, hasText ? p.linkText : ""});
    }
    if (i > 0 && (told || toldBelow[i])) toldBelow[p.outer] = 1;
  }
  if (!failed.ok()) return failed;
  std::reverse(findings.begin(), findings.end());
  return findings;
}

// The linked files of a survey that the system of platform does not read
// through their links, each with the reason, in walk order.
std::vector<Finding> unreadFindings(const Survey& survey, std::string_view platform) {
  std::vector<Finding> findings;
  for (const Place& p : survey.places) {
    if (p.isDir || p.state != PlaceState::linked) continue;
    if (std::optional<std::string> why = linkIgnoredAt(platform, p.target)) {
      findings.push_back({"unread", p.target, std::move(*why)});
    }
  }
  return findings;
}

std::string shown(const std::string& path);

// The notes of a survey's linked places, in walk order: a way (a link to a
// directory the places below are reached through), and a link to a
// repository entry that is itself a link leading nowhere (yet).
std::vector<Finding> placeNotes(const Survey& survey) {
  std::vector<Finding> notes;
  for (const Place& p : survey.places) {
    if (p.way) notes.push_back({kNote, p.target, "is a link to " + shown(p.linkText)});
    if (p.isDir || !p.sourceIsLink || p.state != PlaceState::linked) continue;
    Result<struct stat> st = statPath(p.source);
    if (!st.ok() && isGone(st.error())) {
      notes.push_back({kNote, p.target, "is linked; its repository entry dangles"});
    }
  }
  return notes;
}

// The text of the link at path, as found.
std::string linkText(const TargetLinks::Link& link) {
  if (link.verbatim) return link.destination;
  Result<std::string> text = readLink(link.path);
  return text.ok() ? *text : link.destination;
}

std::vector<Finding> staleFindings(const Checked& c) {
  std::vector<Finding> findings;
  for (const std::string& path : c.stale) {
    Result<std::string> text = readLink(path);
    findings.push_back({"stale", path, text.ok() ? *text : ""});
  }
  return findings;
}

// The links below the target roots that lead to an existing entry of c but
// that no script makes at their place: a file now ignored, a package
// switched off here, a target root that changed. Links kept inside a files
// directory are repository files, and the places c links (planned) are
// judged by its survey.
std::vector<Finding> orphanFindings(const Checked& c,
                                    const std::unordered_set<std::string_view>& planned,
                                    const std::string& repo) {
  std::vector<Finding> findings;
  std::set<std::string_view> seen;
  for (const TargetLinks::Link* link : c.owned) {
    if (!seen.insert(link->path).second || !isOrphanLink(*link, planned, repo)) continue;
    findings.push_back({"orphan", link->path, linkText(*link)});
  }
  return findings;
}

// The stale and orphan links among findings that are drelk's own entries
// beside a place, made while it swaps: work under way, told last, in walk
// order.
std::vector<Finding> underWayLast(std::vector<Finding> findings) {
  std::vector<Finding> underWay;
  std::vector<Finding> rest;
  for (Finding& f : findings) {
    const bool own = (std::string(f.state) == "stale" || std::string(f.state) == "orphan") &&
                     isBesideName(baseName(f.path));
    if (own) f.state = kUnderWay;
    (own ? underWay : rest).push_back(std::move(f));
  }
  std::stable_sort(underWay.begin(), underWay.end(), [](const Finding& a, const Finding& b) {
    return walkOrderLess(a.path, b.path);
  });
  rest.insert(rest.end(), underWay.begin(), underWay.end());
  return rest;
}

// What check reports of c, once the searches are done: it reads the file
// system alone, so that the packages can be looked at side by side.
Result<std::vector<Finding>> findingsOf(const Checked& c, const StaleSearch& search,
                                        const Repository& repo) {
  std::vector<Finding> findings;
  if (c.standing == Verdict::notAPackage || c.standing == Verdict::scriptError) return findings;
  if (!c.searchFailed.ok()) return c.searchFailed;
  Survey survey;
  if (c.standing == Verdict::package && c.hasFiles) {
    TRY_ASSIGN(survey,
               surveyPackage(viewOf(repo, *c.state), {knownLinks(search, c.loaded->targetRoot)}));
    TRY_ASSIGN(findings, placeFindings(survey));
    std::vector<Finding> notes = placeNotes(survey);
    findings.insert(findings.end(), notes.begin(), notes.end());
  }
  std::vector<Finding> stale = staleFindings(c);
  findings.insert(findings.end(), stale.begin(), stale.end());
  std::unordered_set<std::string_view> planned;
  for (const Place& p : survey.places) {
    if (!p.isDir) planned.insert(p.target);
  }
  std::vector<Finding> orphans = orphanFindings(c, planned, repo.path());
  findings.insert(findings.end(), orphans.begin(), orphans.end());
  std::vector<Finding> unread = unreadFindings(survey, osKey);
  findings.insert(findings.end(), unread.begin(), unread.end());
  return underWayLast(std::move(findings));
}

// The searches of every package, one after another: a target root is
// searched once, and its staleness tests share the search's threads. A
// failure is kept for the report of the package it concerns.
void search(const Repository& repo, std::vector<Checked>& checked, StaleSearch& search) {
  std::vector<const TargetRoot*> seen;
  for (const Checked& c : checked) {
    if (c.standing == Verdict::package && c.rootSeen) seen.push_back(&c.state->root);
  }
  const std::vector<const TargetRoot*> roots = eachRootOnce(seen);
  for (Checked& c : checked) {
    if (c.standing == Verdict::notAPackage || c.standing == Verdict::scriptError) continue;
    if (c.standing == Verdict::package && c.rootSeen) {
      Result<std::vector<std::string>> stale = findStaleLinks(search, viewOf(repo, *c.state));
      if (!stale.ok()) {
        c.searchFailed = stale.error();
        continue;
      }
      c.stale = std::move(*stale);
      (void)knownLinks(search, c.loaded->targetRoot);  // made now, read side by side later
    }
    for (const TargetRoot* root : roots) {
      Result<std::vector<const TargetLinks::Link*>> owned =
          findOwnedLinks(search, repo, c.pkg.files, *root);
      if (!owned.ok()) {
        c.searchFailed = owned.error();
        break;
      }
      c.owned.insert(c.owned.end(), owned->begin(), owned->end());
    }
  }
}

// ---- The report ----

// A path in a line of the report: quoted where it would read otherwise
// than it is, the arrow before a link's text included.
std::string shown(const std::string& path) {
  if (path.find(" -> ") != std::string::npos) return quote(path);
  return showPath(path);
}

std::string standingLine(const Checked& c) {
  const std::string name = showPath(c.pkg.name);
  switch (c.standing) {
    case Verdict::notAPackage:
      return name + ": not a package (no config.lua)\n";
    case Verdict::scriptError:
      return name + ": script error: " + c.detail + "\n";
    case Verdict::off:
      return name + ": off on " + osKey + "\n";
    case Verdict::notApplied:
      return name + ": not applied (" + shown(c.detail) + " does not exist)\n";
    case Verdict::passedOver:
      return name + ": passed over (files is a link to " + shown(c.detail) + ")\n";
    case Verdict::package:
      return "";
  }
  return "";
}

std::string textReport(const Checked& c, const std::vector<Finding>& findings) {
  std::string out = standingLine(c);
  if (out.empty()) {
    std::string counts;
    for (const char* state : kStates) {
      const auto n = std::count_if(findings.begin(), findings.end(),
                                   [&](const Finding& f) { return std::string(f.state) == state; });
      if (n > 0) counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + state;
    }
    out = showPath(c.pkg.name) + ": " + (counts.empty() ? "ok" : counts) + "\n";
  }
  for (const std::string& key : c.unknownKeys) {
    out += "  note: unknown key " + quote(key) + " in config.lua\n";
  }
  for (const Finding& f : findings) {
    if (isNote(f)) {
      out += "  note: " + shown(f.path) + " " + f.text + "\n";
      continue;
    }
    const std::string state = f.state;
    std::string after;
    if (state == "unread") {
      after = " (" + f.text + ")";
    } else if (state != "stale" && !f.text.empty()) {
      after = " -> " + shown(f.text);
    }
    out += "  " + state + " " + shown(f.path) + after + "\n";
  }
  return out;
}

// One field of a porcelain line: as it is, or in %q form where it holds a
// tab, a line feed or anything else that is not printable.
std::string field(const std::string& text) { return "\t" + showPath(text); }

std::string porcelainReport(const Checked& c, const std::vector<Finding>& findings) {
  std::string out;
  const std::string name = field(c.pkg.name);
  switch (c.standing) {
    case Verdict::notAPackage:
      out += "not-a-package" + name + "\n";
      break;
    case Verdict::scriptError:
      out += "script-error" + name + field(c.detail) + "\n";
      break;
    case Verdict::off:
      out += "off" + name + field(osKey) + "\n";
      break;
    case Verdict::notApplied:
      out += "not-applied" + name + field(c.detail) + "\n";
      break;
    case Verdict::passedOver:
      out += "passed-over" + name + field(c.detail) + "\n";
      break;
    case Verdict::package:
      break;
  }
  for (const std::string& key : c.unknownKeys) out += "unknown-key" + name + field(key) + "\n";
  for (const Finding& f : findings) {
    if (isNote(f)) continue;  // findings only
    std::string word = f.state;
    std::replace(word.begin(), word.end(), ' ', '-');
    out += word + name + field(f.path) + (f.text.empty() ? "" : field(f.text)) + "\n";
  }
  return out;
}

// A directory without config.lua is told, but is no fault by itself: every
// repository has some (images, docs).
bool inOrder(const Checked& c, const std::vector<Finding>& findings) {
  return (c.standing == Verdict::package || c.standing == Verdict::off ||
          c.standing == Verdict::notAPackage) &&
         std::all_of(findings.begin(), findings.end(), [](const Finding& f) {
           return isNote(f) || std::string(f.state) == kUnderWay;
         });
}

// The last line of a report not in order: the counts of what is not, worst
// first, each group with the command that deals with it.
class Summary {
 public:
  void count(const Checked& c, const std::vector<Finding>& findings) {
    if (c.standing == Verdict::scriptError) ++counts_["script error"];
    if (c.standing == Verdict::notApplied) ++counts_["not applied"];
    if (c.standing == Verdict::passedOver) ++counts_["passed over"];
    for (const Finding& f : findings) {
      if (!isNote(f) && std::string(f.state) != kUnderWay) ++counts_[f.state];
    }
  }

  std::string line() const {
    std::string out;
    for (const Group& g : kGroups) {
      std::string counted;
      for (const char* state : g.states) {
        if (state == nullptr) break;
        auto it = counts_.find(state);
        if (it == counts_.end()) continue;
        counted += (counted.empty() ? "" : ", ") + std::to_string(it->second) + " " + state;
      }
      if (!counted.empty()) out += (out.empty() ? "" : "; ") + counted + ": " + g.command;
    }
    return out.empty() ? "" : "summary: " + out + "\n";
  }

 private:
  struct Group {
    const char* states[2];
    const char* command;
  };
  static constexpr Group kGroups[] = {
      {{"script error"}, "mend its config.lua"},
      {{"passed over"}, "make its files a directory"},
      {{"blocked", "foreign"}, "look at each, or drelk apply --backup"},
      {{"unread"}, "keep those settings with defaults export and import instead"},
      {{"modified"}, "drelk diff, then drelk adopt or drelk apply --backup"},
      {{"moved", "copy"}, "drelk apply --backup"},
      {{"missing", "not applied"}, "drelk apply"},
      {{"stale"}, "drelk apply --prune"},
      {{"orphan"}, "drelk apply --prune-orphans"},
  };
  std::map<std::string, size_t> counts_;
};

// The files in the repository named as earlier versions named their notes
// of work under way, which travelled with it: never acted on now.
Result<std::vector<std::string>> oldNotesIn(const std::string& repo) {
  std::vector<std::string> found;
  Result<Fd> dir = openDirectory(repo);
  if (!dir.ok()) return isGone(dir.error()) ? Result<std::vector<std::string>>(found) : dir.error();
  std::vector<DirEntry> entries;
  TRY(listDirectory(std::move(*dir), repo, ListKinds::all, entries));
  for (const DirEntry& e : entries) {
    if (e.type == EntryType::other && isDrelkName(e.name)) found.push_back(join(repo, e.name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// ".: N leftover", then a line for each, with what to do; in porcelain,
// "leftover . PATH".
std::string leftoversReport(const std::vector<std::string>& leftovers, bool porcelain) {
  std::string out;
  if (!porcelain && !leftovers.empty())
    out = ".: " + std::to_string(leftovers.size()) + " leftover\n";
  for (const std::string& path : leftovers) {
    out += porcelain ? "leftover" + field(".") + field(path) + "\n"
                     : "  leftover " + shown(path) +
                           " (a note of an earlier version, never acted on: delete it)\n";
  }
  return out;
}

}  // namespace

Error checkCmd(const Args& args) {
  bool porcelain = false;
  std::vector<std::string> named;
  for (const std::string& arg : args) {
    if (arg == "--porcelain") {
      porcelain = true;
    } else if (hasPrefix(arg, "-")) {
      return Error("unknown flag " + quote(arg));
    } else {
      named.push_back(arg);
    }
  }
  TRY_ASSIGN(Repository repo, Repository::find());
  TRY_ASSIGN(const Scope scope, selectPackages(repo, named));
  std::vector<Checked> checked;
  for (const std::string& name : scope.names) {
    TRY_ASSIGN(Checked c, settle(repo, name));
    if (scope.named) TRY(refuseUnchecked(c));
    checked.push_back(std::move(c));
  }
  StaleSearch stale;
  search(repo, checked, stale);
  // Each report is worked out on its own, in parallel, and printed in order.
  struct Report {
    Error error;
    std::vector<Finding> findings;
  };
  std::vector<Report> reports(checked.size());
  const auto work = [&](size_t i) {
    Result<std::vector<Finding>> found = findingsOf(checked[i], stale, repo);
    if (found.ok()) {
      reports[i].findings = std::move(*found);
    } else {
      reports[i].error = found.error();
    }
  };
  if (!stale.pool().forEachIndex(checked.size(), usableProcessors(), work).ok()) {
    for (size_t i = 0; i < checked.size(); ++i) work(i);  // out of memory for threads
  }
  bool allInOrder = true;
  Summary summary;
  for (size_t i = 0; i < checked.size(); ++i) {
    const Checked& c = checked[i];
    if (!reports[i].error.ok()) return Error::wrap(showPath(c.pkg.name), reports[i].error);
    TRY(writeOut(porcelain ? porcelainReport(c, reports[i].findings)
                           : textReport(c, reports[i].findings)));
    allInOrder = allInOrder && inOrder(c, reports[i].findings);
    summary.count(c, reports[i].findings);
  }
  TRY_ASSIGN(const std::vector<std::string> leftovers, oldNotesIn(repo.path()));
  TRY(writeOut(leftoversReport(leftovers, porcelain)));
  if (allInOrder) return leftovers.empty() ? Error::success() : errFindings;
  if (!porcelain) TRY(writeOut(summary.line()));
  return errFindings;
}

}  // namespace drelk
