// The options of unlink and remove.
#include "util_args.h"

#include "util_text.h"

namespace drelk {

Result<ParsedPackageArgs> parsePackageFlags(const std::vector<std::string>& args) {
  ParsedPackageArgs parsed;
  for (const std::string& arg : args) {
    if (arg == "--dry-run") {
      parsed.flags.dryRun = true;
    } else if (arg == "--keep") {
      parsed.flags.keep = true;
    } else if (arg == "--no-hooks") {
      parsed.flags.noHooks = true;
    } else if (!arg.empty() && arg[0] == '-') {
      // A lone "-" is refused here too, and no "--" ends the flags, so a package spec cannot begin
      // with a dash.
      return Error("unknown flag " + quote(arg));
    } else if (!parsed.pkg.empty()) {
      return Error("too many arguments");
    } else {
      // An empty argument also lands here and leaves pkg empty: "" then "a" parses as "a".
      parsed.pkg = arg;
    }
  }
  if (parsed.pkg.empty()) return Error("missing package");
  return parsed;
}

}  // namespace drelk
