// The import-stow command: a GNU Stow directory turned into packages.
#include "main.h"
#include "ops_import.h"
#include "ops_recover.h"
#include "path.h"
#include "repo.h"

namespace drelk {
namespace {

struct ImportFlags {
  bool dryRun = false;
  ImportOptions options;
  // Kept unexpanded for nextSteps, which repeats it in the command it prints; the resolved
  // directory is in options.target.
  std::string target = "~";  // as given
  std::string stowDir;
};

// Flags and the one directory may come in any order. An empty directory argument counts as none
// given, and a lone "-" is refused as an unknown flag.
Result<ImportFlags> parseImportFlags(const Args& args) {
  ImportFlags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--dry-run") {
      flags.dryRun = true;
    } else if (arg == "--dotfiles") {
      flags.options.dotfiles = true;
    } else if (arg == "--target") {
      if (i + 1 == args.size()) return Error("--target needs a directory");
      // Takes the next argument whatever it looks like, so "--target --dry-run" names a directory
      // called "--dry-run".
      flags.target = args[++i];
    } else if (arg.rfind("--target=", 0) == 0) {
      // 9 is the length of "--target=". An empty rest, as in "--target=", is caught after the
      // loop, together with an empty separate argument.
      flags.target = arg.substr(9);
    } else if (!arg.empty() && arg[0] == '-') {
      return Error("unknown flag " + quote(arg));
    } else if (!flags.stowDir.empty()) {
      return Error("too many arguments");
    } else {
      flags.stowDir = arg;
    }
  }
  if (flags.stowDir.empty()) return Error("missing stow directory");
  if (flags.target.empty()) return Error("--target needs a directory");
  TRY_ASSIGN(const std::string target, absPath(expandHome(flags.target)));
  TRY_ASSIGN(flags.options.target, resolveTargetRoot(target, homeDir()));
  return flags;
}

std::string relinkLine(const char* what, const Relink& l) {
  return std::string("  ") + what + " " + showPath(l.path) + ": " + showPath(l.oldText) + " -> " +
         showPath(l.newText) + "\n";
}

// What importing pkg does, as the user is told it.
std::string report(const StowPackage& pkg) {
  // Each line added to out ends in a line feed, which prefixed relies on when a dry run marks
  // every line.
  std::string out = "package " + showPath(pkg.name) + ": " + showPath(compressHome(pkg.dir)) +
                    "/files, ignore list from " +
                    (pkg.localIgnore ? ".stow-local-ignore" : "Stow's default list") + "\n";
  for (const IgnoreLine& line : pkg.ignores) {
    // Globs are joined by ", ", so two globs "a" and "b" show as "a, b". An empty result means the
    // regex has no glob, and the line says so instead.
    std::string globs;
    for (const std::string& glob : line.globs)
      globs += (globs.empty() ? "" : ", ") + showPath(glob);
    out += "  ignore " + showPath(line.regex) + ": " +
           (globs.empty() ? "not translated; kept as a comment in config.lua" : globs) + "\n";
  }
  for (const Relink& l : pkg.links) out += relinkLine("link", l);
  for (const Relink& l : pkg.stowLinks) out += relinkLine("Stow's link", l);
  return out;
}

// Puts prefix before each line of text, whose last line must end in a line feed. With "a\nb\n",
// the first pass finds end at 1, copies the two characters "a\n" and moves on to 2; the second
// copies "b\n" and reaches 4, the size, which ends the loop.
std::string prefixed(const std::string& text, const std::string& prefix) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    out += prefix + text.substr(at, end - at + 1);
    at = end + 1;
  }
  return out;
}

std::string nextSteps(const ImportFlags& flags) {
  std::string out = "next steps:\n";
  // After a dry run nothing is imported yet, so the real import comes first, with the same flags
  // but without --dry-run. A target of "~" is the default and is left out.
  if (flags.dryRun) {
    out += "  drelk import-stow" + std::string(flags.options.dotfiles ? " --dotfiles" : "") +
           (flags.target == "~" ? "" : " --target " + showPath(flags.target)) + " " +
           showPath(flags.stowDir) + "\n";
  }
  return out + "  drelk apply --backup --dry-run\n  drelk apply --backup\n";
}

}  // namespace

Error importStowCmd(const Args& args) {
  TRY_ASSIGN(const ImportFlags flags, parseImportFlags(args));
  TRY_ASSIGN(const Repository repository, Repository::find());
  const std::string& repo = repository.path();
  // One changing command at a time in a repository, as add, apply and unlink.
  Fd lock;
  if (!flags.dryRun) {
    // Passing false skips finishing other killed runs; only imports are finished below. Where
    // there is no repository yet, the lock comes back empty and the import goes on.
    TRY_ASSIGN(lock, holdRepository(repo, false));
    Result<struct stat> there = lstatPath(repo);
    if (there.ok()) {
      // Done before planStowImport, so that the plan is made from the repository as the finished
      // imports leave it.
      TRY_ASSIGN(const std::vector<std::string> finished, finishStowImports(repo));
      for (const std::string& name : finished) {
        TRY(writeOut("finished the import of package " + showPath(name) + "\n"));
      }
    }
  }
  TRY_ASSIGN(const StowImport plan, planStowImport(expandHome(flags.stowDir), repo, flags.options));
  // Only a directory with neither new nor existing packages is an error; when all are packages
  // already, each is named and the command succeeds.
  if (plan.packages.empty() && plan.packagesAlready.empty()) {
    return Error("no packages in " + showPath(plan.stowDir));
  }
  const std::string prefix = flags.dryRun ? "dry-run: " : "";
  for (const std::string& name : plan.packagesAlready) {
    TRY(writeOut(prefix + "package " + showPath(name) + ": a package already, left as it is\n"));
  }
  for (const StowPackage& pkg : plan.packages) {
    if (flags.dryRun) {
      TRY(writeOut(prefixed(report(pkg), prefix)));
      continue;
    }
    // The report follows the import, so that a package is reported only once it is in place. A
    // failure ends the loop, with the packages before it imported and reported.
    TRY(importStowPackage(plan.repo, pkg));
    TRY(writeOut(report(pkg)));
  }
  return writeOut(nextSteps(flags));
}

}  // namespace drelk
