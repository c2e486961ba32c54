// The facts command: the table drelk that package scripts see, with where
// each value came from.
#include "main.h"
#include "repo.h"

namespace drelk {

Error factsCmd(const Args& args) {
  for (const std::string& arg : args) return Error("unknown flag " + quote(arg));
  std::string lines;
  for (const Fact& fact : machineFacts()) {
    lines += std::string(fact.name) + "\t" + showPath(fact.value.value_or("")) + "\t" +
             fact.source + "\n";
  }
  return writeOut(lines);
}

}  // namespace drelk
