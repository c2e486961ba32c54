// drelk facts, and the same facts in the table drelk of package scripts.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "testutil.h"

namespace drelk::testing {
namespace {

using MainFacts = Cli;

// The expected arch is asked of the running system, so the test holds on any hardware.
std::string machine() {
  struct utsname names;
  uname(&names);
  return names.machine;
}

// Goes by the real user id and the password database, not by a variable such as USER. An id
// without an entry gives "".
std::string user() {
  const struct passwd* entry = getpwuid(getuid());
  return entry != nullptr ? entry->pw_name : "";
}

std::string hostUpToTheFirstDot() {
  // The buffer starts zeroed and its last byte is held back from the call, so even a name cut
  // short ends in a NUL.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  const std::string host = name;
  // A name like box1.example becomes box1. Without a dot, find returns npos and substr keeps the
  // whole name.
  return host.substr(0, host.find('.'));
}

// What facts prints, and what a script reads from the table drelk.
TEST_F(MainFacts, FactsAreWhatScriptsSee) {
  // The script writes one line per fact, the key and the value with a tab between them. It opens
  // the file with 'w', so each evaluation replaces what the last one wrote.
  pkg("p",
      "local f = io.open('{T}/seen', 'w')\n"
      "for _, k in ipairs({'os', 'arch', 'host', 'user', 'home', 'repo', 'package'}) do\n"
      "  f:write(k, '\\t', tostring(drelk[k]), '\\n')\n"
      "end\n"
      "f:close()\n"
      "return { target = { default = '~' } }");
  const std::string others = "arch\t" + machine() + "\tuname\n";
  // The host is cut at its first dot when it comes from gethostname, but DRELK_HOST is taken
  // whole. An empty DRELK_HOST counts as unset.
  struct Case {
    std::map<std::string, std::string> env;
    std::string host, hostSource, repo, repoSource;
  } cases[] = {
      {{}, hostUpToTheFirstDot(), "gethostname", "{R}", "default"},
      {{{"DRELK_HOST", "box1.example"}, {"DRELK_REPO", "{R}"}},
       "box1.example",
       "DRELK_HOST",
       "{R}",
       "DRELK_REPO"},
      {{{"DRELK_HOST", ""}}, hostUpToTheFirstDot(), "gethostname", "{R}", "default"},
  };
  for (Case& c : cases) {
    for (auto& [name, value] : c.env) value = sub(value);
    const std::string facts = sub(
        "os\t{OS}\tbuild\n" + others + "host\t" + c.host + "\t" + c.hostSource + "\nuser\t" +
        user() + "\tgetpwuid\nhome\t{H}\tHOME\n" + "repo\t" + c.repo + "\t" + c.repoSource + "\n");
    EXPECT_TRUE(ran(runWith({"facts"}, c.env), facts, "", 0)) << c.host;
    // Running status is what evaluates the script and so writes the file seen. If it fails, there
    // is nothing valid to compare, hence the ASSERT.
    ASSERT_TRUE(ran(runWith({"status"}, c.env), "p: ok\n", "", 0));
    std::string seen;
    // Derives what the script should have seen from the output of facts by dropping the last
    // column, the source: "home", the path and "HOME" become "home" and the path.
    for (size_t at = 0; at < facts.size();) {
      const size_t end = facts.find('\n', at);
      const std::string line = facts.substr(at, end - at);
      seen += line.substr(0, line.rfind('\t')) + "\n";
      at = end + 1;
    }
    // The package fact exists only for scripts, so it is added here by hand.
    EXPECT_EQ(readFile(tmp / "seen"), seen + "package\tp\n") << c.host;
  }
}

// Tabs separate the columns, so a host containing one is printed in quotes with the tab written as
// \t.
TEST_F(MainFacts, FactsQuoteAValueThatWouldNotReadAsItIs) {
  EXPECT_TRUE(ran(runWith({"facts"}, {{"DRELK_HOST", "box\t1"}}),
                  sub("os\t{OS}\tbuild\narch\t" + machine() +
                      "\tuname\nhost\t\"box\\t1\"\tDRELK_HOST\n"
                      "user\t" +
                      user() + "\tgetpwuid\nhome\t{H}\tHOME\nrepo\t{R}\tdefault\n"),
                  "", 0));
  EXPECT_TRUE(ran(run({"facts", "--all"}), "", "drelk: unknown flag \"--all\"\n", 1));
}

// One repository for two machines: the host fact switches a package on for
// one and off for the other.
TEST_F(MainFacts, HostFactSelectsAPackage) {
  // In Lua this gives '~/l' when the host matches and false otherwise, and false switches the
  // package off.
  pkg("laptop", "return { target = { {OS} = drelk.host == 'laptop' and '~/l' or false } }");
  file("laptop", "f", "F");
  struct Case {
    const char* host;
    std::string check;
    bool linked;
  } cases[] = {
      {"desktop", "laptop: off on {OS}\n", false},
      {"laptop", "laptop: ok\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_TRUE(ran(runWith({"apply"}, {{"DRELK_HOST", c.host}}), "", "", 0));
    EXPECT_EQ(exists(home + "/l/f"), c.linked);
    // A package that is off is reported but does not count as a problem, so check still ends with
    // 0.
    EXPECT_TRUE(ran(runWith({"check"}, {{"DRELK_HOST", c.host}}), c.check, "", 0));
  }
}

}  // namespace
}  // namespace drelk::testing
