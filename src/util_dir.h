// Directories, a room of the system boundary (util_sys.h): listing them,
// opening them (below another without following a link), climbing from
// them, making and removing them. Nothing above the boundary reads errno or
// calls the system directly.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util_error.h"
#include "util_sys.h"

namespace drelk {

// ---- Directories ----

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  EntryType type;
};

// Which entries a listing keeps.
enum class ListKinds { all, directoriesAndLinks };

// Lists the directory open at dir and closes it: every entry but "." and
// "..", of the kinds asked for, in ascending byte order of name. An entry's
// kind is the listing's own where it gives one, else an lstat of the entry;
// an entry gone before that lstat is left out. Fails with "open <path>",
// "readdir <path>" or "lstat <path>/<name>"; out then holds nothing useful.
Error listDirectory(Fd dir, const std::string& path, ListKinds kinds, std::vector<DirEntry>& out);
// The path of an entry called name in the directory at dirPath, as listing
// failures name it: "name" in ".", "/name" in "/", else "dirPath/name".
std::string entryPath(const std::string& dirPath, const std::string& name);

// Whether the system refuses path whole as too long.
bool tooLongToName(std::string_view path);

// Opens the directory at path, following links ("open PATH: reason"); the
// NoFollow form refuses a link at the last element.
Result<Fd> openDirectory(const std::string& path);
Result<Fd> openDirectoryNoFollow(const std::string& path);
// A second descriptor of the open directory fd, for a listing to consume.
Result<Fd> duplicate(const Fd& fd, std::string_view shown);
// Opens the directory at rel below the directory open at topFd without
// following a symbolic link: a directory replaced by a link since it was
// listed is refused rather than entered, wherever the link stands along rel
// where the system can tell (openat2 on Linux, O_NOFOLLOW_ANY on macOS), at
// rel's last element elsewhere. A rel too long to name whole is reached
// element by element, each refused when it is a link. Fails with "open
// SHOWN: reason".
Result<Fd> openDirBelow(int topFd, const char* rel, std::string_view shown);

// Calls judge with the status of the directory that dir leads to (links
// followed), then with that of the directory holding it, and so on up to
// the root of the file system, each as the system finds it (through "..",
// whatever path led to the one below), until judge answers; that answer,
// or false past the root. Fails with "open DIR: reason" when dir itself
// cannot be opened; a directory above it that cannot be opened ends the
// climb (false).
Result<bool> climbDirectories(const std::string& dir,
                              const std::function<std::optional<bool>(const struct stat&)>& judge);

// Where the *at calls reach the entry at path: path itself while the system
// takes it whole, else its last element in its directory, opened element by
// element (links along the way followed, as the whole path would follow
// them). Where that directory cannot be opened, path itself stays, and the
// calls fail as they would have.
struct EntryAt {
  explicit EntryAt(const std::string& path);
  Fd holder;
  int dirFd;
  std::string name;
};

// Creates the directory path with mode (less the umask); fails with "mkdir
// PATH: reason", and then creates nothing.
Error makeDirectory(const std::string& path, mode_t mode);
// Sets the permission bits of path; fails with "chmod PATH: reason".
Error changeMode(const std::string& path, mode_t bits);
// The process's file-creation mask.
mode_t fileCreationMask();

// ---- Removing ----

// Whether this process may create and delete entries in the directory at
// dir (leave to write and search it, by its effective ids); fails with
// "access DIR: reason" (permission denied, read-only file system).
Error mayWriteIn(const std::string& dir);
// Removes the file or empty directory at path; fails with "remove PATH:
// reason".
Error removeEntry(const std::string& path);
// Removes the non-directory name in the directory at dirFd; fails with
// "remove SHOWN: reason".
Error removeEntryAt(int dirFd, const char* name, std::string_view shown);
// Removes path and everything below it, never following links (nor
// emptying a directory through one); a missing path is success. A failure
// leaves what was not yet removed, and what was removed stays removed.
Error removeAll(const std::string& path);

}  // namespace drelk
