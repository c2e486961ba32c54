// The facts of the machine and the command that the table drelk holds in
// every package script.
#include <cstdlib>

#include "repo.h"

namespace drelk {
namespace {

// DRELK_HOST when it is set and not empty, else the system's host name up
// to its first dot.
Fact hostFact() {
  const char* env = std::getenv("DRELK_HOST");
  if (env != nullptr && *env != '\0') return {"host", std::string(env), "DRELK_HOST"};
  std::optional<std::string> name = systemHostName();
  if (name) name->erase(std::min(name->find('.'), name->size()));
  return {"host", name, "gethostname"};
}

Fact repoFact() {
  const char* env = std::getenv("DRELK_REPO");
  Result<std::string> repo = repoPath();
  return {"repo", repo.ok() ? std::optional<std::string>(*repo) : std::nullopt,
          env != nullptr && *env != '\0' ? "DRELK_REPO" : "default"};
}

std::vector<Fact> findFacts() {
  return {
      {"os", std::string(osKey), "build"},  {"arch", machineName(), "uname"}, hostFact(),
      {"user", realUserName(), "getpwuid"}, {"home", homeDir(), "HOME"},      repoFact(),
  };
}

}  // namespace

const std::vector<Fact>& machineFacts() {
  static const std::vector<Fact> facts = findFacts();
  return facts;
}

}  // namespace drelk
