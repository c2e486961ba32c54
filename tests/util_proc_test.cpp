// Starting a program and waiting for it: how it ended, what it was given,
// and why it could not start.
#include "util_proc.h"

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace drelk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

TEST(UtilProc, TellsHowTheProgramEnded) {
  TempDir dir;
  writeFile(dir / "plain", "#!/bin/sh\n", 0644);
  ScopedEnv old("DRELK_TEST_VALUE", "old");
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string ended;  // "status N", "signal N" or the error
  } cases[] = {
      {{"/bin/sh", "-c", "exit 7"}, dir.path(), "status 7"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, dir.path(), "signal " + std::to_string(SIGTERM)},
      // The program's environment: this process's, with env set over it.
      {{"/bin/sh", "-c", "test \"$DRELK_TEST_VALUE\" = new && test -n \"$HOME\""},
       dir.path(),
       "status 0"},
      // It runs in dir, which PWD names, for the programs that read it.
      {{"/usr/bin/awk", "BEGIN { exit ENVIRON[\"PWD\"] != \"" + dir.path() + "\" }"},
       dir.path(),
       "status 0"},
      {{"/bin/sh", "-c", "test -f plain"}, dir.path(), "status 0"},
      {{"./plain"}, dir.path(), "./plain: permission denied"},
      {{"no-such-program-anywhere"}, dir.path(), "no-such-program-anywhere: not found"},
      {{"/bin/sh", "-c", "exit 0"}, dir / "gone", dir / "gone" + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    Result<ProgramEnd> end = runAndWait(c.argv, c.dir, {{"DRELK_TEST_VALUE", "new"}});
    std::string ended;
    if (!end.ok()) {
      ended = end.error().message();
    } else {
      ended = end->killed ? "signal " + std::to_string(end->signal)
                          : "status " + std::to_string(end->status);
    }
    EXPECT_EQ(ended, c.ended) << c.argv.back();
  }
}

}  // namespace
}  // namespace drelk
