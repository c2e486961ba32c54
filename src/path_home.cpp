// The home directory and its "~" shorthand.
#include <cstdlib>

#include "path.h"

namespace drelk {

// Reads $HOME afresh on each call, taking unset and empty alike as no home; without one, the
// conversions to and from "~" hand their argument back unchanged.
std::optional<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

bool isHomeDir(std::string_view path) {
  std::optional<std::string> home = homeDir();
  return home && clean(path) == clean(*home);
}

std::string expandHome(const std::string& path) {
  std::optional<std::string> home = homeDir();
  if (!home) return path;
  if (path == "~") return *home;
  if (hasPrefix(path, "~/")) return join(*home, path.substr(2));
  return path;
}

std::string compressHome(const std::string& path) {
  std::optional<std::string> home = homeDir();
  if (!home) return path;
  const std::string p = clean(path);
  const std::string h = clean(*home);
  if (p == h) return "~";
  // The added "/" keeps a sibling out: with home /home/u, /home/u/x becomes ~/x, while
  // /home/user/x is returned as given.
  if (hasPrefix(p, h + "/")) return join("~", p.substr(h.size() + 1));
  return path;
}

}  // namespace drelk
