// What the command-line tests share: a world of their own for each test,
// the scripts they write and the prompts of the stale-link dialogue.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "testutil.h"

namespace drelk::testing {

class Cli : public ::testing::Test, public World {};

// A script linking into root on this platform, with more table fields if given.
inline std::string onThisOs(const std::string& root, const std::string& more = "") {
  return "return { target = { " + std::string(osKey) + " = '" + root + "' }" +
         (more.empty() ? "" : ", " + more) + " }";
}

inline const std::string kShortPrompt = "action [p=prune, i=ignore]: ";
inline const std::string kLongPrompt = "action [p=prune, u=unlink, i=ignore]: ";

}  // namespace drelk::testing
