// The options of unlink and remove.
#include "util_args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drelk {
namespace {

// Runs a table of argument lists through parsePackageFlags and compares the error text, then the
// package and the flag. The flag counts on either side of the package, and twice as once. Of two
// faults, the one met first in the arguments is reported.
TEST(UtilArgs, ParsesInOrder) {
  const struct {
    std::vector<std::string> args;
    std::string pkg;
    bool dryRun;
    std::string err;
  } cases[] = {
      {{"vim"}, "vim", false, ""},
      {{"--dry-run", "vim"}, "vim", true, ""},
      {{"vim", "--dry-run", "--dry-run"}, "vim", true, ""},
      {{"", "vim"}, "vim", false, ""},
      {{}, "", false, "missing package"},
      {{""}, "", false, "missing package"},
      {{"--dry-run"}, "", false, "missing package"},
      {{"vim", "zsh"}, "", false, "too many arguments"},
      {{"vim", ""}, "", false, "too many arguments"},
      {{"-"}, "", false, "unknown flag \"-\""},
      {{"vim", "zsh", "-x"}, "", false, "too many arguments"},
      {{"-x", "vim", "zsh"}, "", false, "unknown flag \"-x\""},
  };
  for (const auto& c : cases) {
    Result<ParsedPackageArgs> parsed = parsePackageFlags(c.args);
    // A success gives an empty message, so this one comparison serves both kinds of row.
    EXPECT_EQ(parsed.error().message(), c.err) << ::testing::PrintToString(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(parsed->pkg, c.pkg);
      EXPECT_EQ(parsed->flags.dryRun, c.dryRun);
    }
  }
}

}  // namespace
}  // namespace drelk
