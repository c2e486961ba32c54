// What a platform does not do with a file that is a symbolic link: places
// whose links it does not read, by platform key.
#include "config.h"
#include "path.h"

namespace drelk {

namespace {

// The directories of the home below which macOS keeps preferences files.
constexpr const char* kPreferenceDirs[] = {"Library/Preferences", "Library/Containers"};

}  // namespace

std::optional<std::string> linkIgnoredAt(std::string_view platform, const std::string& place) {
  if (platform != "macos") return std::nullopt;
  const std::optional<std::string> home = homeDir();
  if (!home) return std::nullopt;
  Result<std::string> homeAbs = absPath(*home);
  Result<std::string> placeAbs = absPath(place);
  if (!homeAbs.ok() || !placeAbs.ok()) return std::nullopt;
  for (const char* dir : kPreferenceDirs) {
    if (liesWithinEntry(*placeAbs, join(*homeAbs, dir))) {
      return std::string("macOS 14 and later do not read a linked preferences file");
    }
  }
  return std::nullopt;
}

}  // namespace drelk
