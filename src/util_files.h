// Files, a room of the system boundary (util_sys.h): reading, writing and
// syncing them, creating one beside a path and renaming it into place, the
// renames and hard links of entries, and locks. Nothing above the boundary
// reads errno or calls the system directly.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util_error.h"
#include "util_sys.h"

namespace drelk {

// ---- Files ----

// Opens path for reading, following links; O_NONBLOCK keeps a named pipe
// from holding the open up. Fails with "open PATH: reason".
Result<Fd> openForReading(const std::string& path);
// Reads up to size bytes into buffer; 0 at the end. Interruptions are
// retried; a failure is "read SHOWN: reason".
Result<size_t> readSome(int fd, char* buffer, size_t size, std::string_view shown);
// The one whole-file reader: the bytes of the file open at fd from its
// offset to its end (readSome; a failure is "read SHOWN: reason"). A file
// longer than most bytes is read only until that shows: the text returned
// is then longer than most, and not the whole file.
Result<std::string> readToEnd(int fd, std::string_view shown, size_t most = SIZE_MAX);
// readToEnd of the file at path, opened with openForReading.
Result<std::string> readWholeFile(const std::string& path);
// Writes all of text to fd, going on after short writes and interruptions.
// A failure is "write NAME: reason" (a write that takes nothing counts as an
// input/output error); what was written before it stays written.
Error writeAll(int fd, std::string_view text, std::string_view name);
// Puts what was written through fd on stable storage: F_FULLFSYNC where the
// system has it (on macOS fsync stops at the drive's cache), else fsync.
// Fails with "fsync SHOWN: reason"; a file that cannot be synchronised at
// all (a device, EINVAL) counts as success.
Error syncFile(const Fd& fd, std::string_view shown);
// Makes the entries of the directory dir durable, such as a name just
// renamed in. Fails with "open DIR: reason" or "fsync DIR: reason"; a file
// system that cannot sync a directory at all counts as success.
Error syncDirectory(const std::string& dir);

// Copies the extended attributes of the open file from (shown as src) onto
// the open file to (shown as dst), where the system has them: on macOS all
// of them, Finder tags among them (fcopyfile); on Linux the user.* ones, the
// only ones a file's owner sets. A system or file system that holds none,
// on either side, has nothing to copy: success. Fails with "listxattr SRC:
// reason", "getxattr SRC: reason", "setxattr DST: reason" or, on macOS,
// "copyfile DST: reason"; the attributes set before a failure stay.
Error copyExtendedAttributes(const Fd& from, std::string_view src, const Fd& to,
                             std::string_view dst);

// Creates the new file name, open for writing with mode (less the umask).
// Fails with "open SHOWN: reason" ("file exists" when name is taken), and
// then creates nothing.
Result<Fd> createFile(const std::string& name, mode_t mode, std::string_view shown);
// Creates a new file beside path, open for writing with mode (less the
// umask), under a short name of this process's own in path's directory:
// ".drelk-PID-N", with the first N not in use; name receives it. Fails with
// "open PATH: reason", and then creates nothing.
Result<Fd> createBeside(const std::string& path, mode_t mode, std::string& name);
// The first name of this process's own beside path that nothing has:
// ".drelk-PID-N" in path's directory, as createBeside names its files,
// followed by suffix. Fails with "lstat NAME: reason".
Result<std::string> unusedBesideName(const std::string& path, std::string_view suffix = {});
// Whether name (a last element) is one unusedBesideName gives without a
// suffix: ".drelk-PID-N".
bool isBesideName(std::string_view name);
// Once filled (a success), renames the temporary file tmp onto path in one
// step; otherwise, or when the rename fails ("rename TMP PATH: reason"),
// removes tmp and returns that failure, with path as it was.
Error renameIntoPlace(const std::string& tmp, const std::string& path, const Error& filled);

// ---- Renames ----

// rename(2): replaces whatever is at newPath. Fails with "rename OLD NEW:
// reason", and then nothing changed.
Error renameReplacing(const std::string& oldPath, const std::string& newPath);
// The system's rename that fails with "file exists" instead of replacing
// newPath (renameat2 RENAME_NOREPLACE, renamex_np RENAME_EXCL). Where this
// build or file system has none, it fails with an error isUnsupported
// answers; nothing changed on any failure.
Error renameExclusive(const std::string& oldPath, const std::string& newPath);
// Swaps the two names in one step (RENAME_EXCHANGE, RENAME_SWAP), with the
// same failures as renameExclusive.
Error renameExchange(const std::string& a, const std::string& b);
// A second name newPath for the entry at oldPath, a symbolic link itself
// rather than what it points at; fails with "link OLD NEW: reason".
Error hardLink(const std::string& oldPath, const std::string& newPath);

// ---- Locks ----

// Takes an exclusive lock on the directory dir (flock), waiting while
// another process holds it; the lock lasts as long as the returned
// descriptor. Fails with "open DIR: reason" or "flock DIR: reason".
Result<Fd> lockDirectory(const std::string& dir);
// Takes an exclusive lock on the file open at fd (flock) unless another
// descriptor holds one: false then, at once. The lock lasts as long as fd.
// Fails with "flock SHOWN: reason".
Result<bool> tryLock(const Fd& fd, std::string_view shown);

}  // namespace drelk
