// Shared foundations: the error value, descriptors, the directory listing,
// durable writes and renames, the repository lock, output, text helpers,
// the standard-input reader with its prompts, and the unlink/remove options.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drelk {

// An error value: success (Error::success(), also what Error() makes) or an
// error with a message that may wrap a cause, whose message then ends its own.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // The value of every operation that succeeded.
  static Error success() { return Error(); }

  // "context: cause", keeping cause reachable for is() and isNotExist().
  static Error wrap(std::string_view context, const Error& cause);
  // "op path: reason" for a failed file-system call with errno err.
  static Error fromErrno(std::string_view op, std::string_view path, int err);
  // "op old new: reason" for symlink and rename.
  static Error fromErrno(std::string_view op, std::string_view oldPath,
                         std::string_view newPath, int err);

  bool ok() const { return rep_ == nullptr; }
  // Empty for success.
  const std::string& message() const;
  // True when this error is target itself (by identity) or wraps it.
  bool is(const Error& target) const;
  // True when this error is, or wraps, "no such file or directory".
  bool isNotExist() const;
  // The errno this error carries or wraps; 0 when none.
  int errnum() const;

 private:
  struct Rep {
    std::string message;
    int errnum = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Ends the process on a programming error: a value asked of a failed Result.
[[noreturn]] void valueOfFailedResult(const Error& error);

// A value or an error; the value exists only on success, and asking a failed
// Result for it ends the process rather than hand out a made-up value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (error_.ok()) error_ = Error("a result holds neither a value nor an error");
  }
  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }
  T& value() {
    if (!value_) valueOfFailedResult(error_);
    return *value_;
  }
  const T& value() const {
    if (!value_) valueOfFailedResult(error_);
    return *value_;
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

#define DRELK_CONCAT_INNER(a, b) a##b
#define DRELK_CONCAT(a, b) DRELK_CONCAT_INNER(a, b)

// Returns the error of an Error-valued expression.
#define TRY(expr)                                          \
  do {                                                     \
    ::drelk::Error DRELK_CONCAT(tryErr, __LINE__) = (expr); \
    if (!DRELK_CONCAT(tryErr, __LINE__).ok())               \
      return DRELK_CONCAT(tryErr, __LINE__);                \
  } while (0)

// `TRY_ASSIGN(auto x, f());` declares x from a Result, or returns its error.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(DRELK_CONCAT(tryRes, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return tmp.error();    \
  lhs = std::move(tmp.value())

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to a new owner without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the errno of a failed close (0 on success).
  int close();

 private:
  int fd_ = -1;
};

// Owns an open directory stream; closing it closes its descriptor.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The kind of a directory entry, never seen through a link.
enum class EntryType { directory, symlink, other };

// The kind of an entry with the given st_mode.
EntryType typeOfMode(mode_t mode);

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
// "readdir <path>" or "lstat <path>/<name>" (the file-system error); out then
// holds nothing useful.
Error listDirectory(Fd dir, const std::string& path, ListKinds kinds, std::vector<DirEntry>& out);
// The path of an entry called name in the directory at dirPath, as listing
// failures name it: "name" in ".", "/name" in "/", else "dirPath/name".
std::string entryPath(const std::string& dirPath, const std::string& name);

// Removes path and everything below it, never following links (nor
// emptying a directory through one); a missing path is success. A failure
// leaves what was not yet removed, and what was removed stays removed.
Error removeAll(const std::string& path);

// Creates a new file beside path, open for writing with mode (less the
// umask), under a short name of this process's own in path's directory:
// ".drelk-PID-N", with the first N not in use; name receives it. Fails with
// "open PATH: reason", and then creates nothing.
Result<Fd> createBeside(const std::string& path, mode_t mode, std::string& name);

// Once filled (a success), renames the temporary file tmp onto path in one
// step; otherwise, or when the rename fails ("rename TMP PATH: reason"),
// removes tmp and returns that failure, with path as it was.
Error renameIntoPlace(const std::string& tmp, const std::string& path, const Error& filled);

// Takes an exclusive lock on the directory dir (flock), waiting while
// another process holds it; the lock lasts as long as the returned
// descriptor. Fails with "open DIR: reason" or "flock DIR: reason".
Result<Fd> lockDirectory(const std::string& dir);

// Writes all of text to fd, going on after short writes and interruptions.
// A failure is "write NAME: reason" (a write that takes nothing counts as an
// input/output error); what was written before it stays written.
Error writeAll(int fd, std::string_view text, std::string_view name);
// Puts what was written through fd on stable storage: F_FULLFSYNC where the
// system has it (on macOS fsync stops at the drive's cache; a file system
// that refuses F_FULLFSYNC gets fsync), else fsync. Returns the errno of a
// failure, or 0.
int syncToDisk(int fd);
// Makes the entries of the directory dir durable, such as a name just
// renamed in. Fails with "open DIR: reason" or "fsync DIR: reason"; a file
// system that cannot sync a directory at all (EINVAL) counts as success.
Error syncDirectory(const std::string& dir);

// Writes all of text to standard output at once. A failure is returned as
// "write stdout: %s" and is also kept (outputFailure), so that the command
// ends with it even where a caller cannot pass it on, as a prompt cannot.
Error writeOut(std::string_view text);
// Writes all of text to standard error at once; a failure is returned as
// "write stderr: %s".
Error writeErr(std::string_view text);
// The first failure of writeOut in this process, or success.
const Error& outputFailure();

// Go-style %q: double-quoted, with escapes for quotes, backslashes, control
// characters, invalid UTF-8 bytes and code points that are not printable.
std::string quote(std::string_view text);
// Printable: Unicode letters, marks, numbers, punctuation, symbols, and the
// ASCII space.
bool isPrintable(char32_t codePoint);
// Unicode White_Space.
bool isSpace(char32_t codePoint);
// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view text);
// Lower-cases the letters whose lower case is ASCII; other bytes stay.
std::string toLower(std::string_view text);

// Decodes one UTF-8 sequence at text[pos]; sets size to its length. An
// invalid or truncated sequence yields U+FFFD with size 1.
char32_t decodeUtf8(std::string_view text, size_t pos, size_t& size);
constexpr char32_t kBadRune = 0xFFFD;
// No stray byte, surrogate, overlong form or code point past U+10FFFF.
bool isValidUtf8(std::string_view text);

// The one buffered reader of standard input (4096-byte buffer).
class Reader {
 public:
  // Forgets the input buffered so far, as if the reader were new.
  void reset() { start_ = end_ = 0; }
  // Reads up to and including the next line feed into line. At the end of
  // input, or on a read failure, before a line feed, line holds the bytes
  // read so far and the error is errEndOfInput or the read failure.
  Error readLine(std::string& line);

 private:
  static constexpr size_t kBufferSize = 4096;
  char buffer_[kBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
};

// What readLine returns at the end of input; recognised with Error::is.
extern const Error errEndOfInput;

// The process's reader, created on first use and kept until exit.
Reader& newReader();

// Asks "label [def]: " (or "label: " without a default); returns the trimmed
// answer, or def when the answer is empty or the input has ended. A question
// that cannot be shown fails with its write failure, before anything is read.
Result<std::string> promptWithDefault(std::string_view label, const std::string& def);
// Asks "message [Y/n]: " or "message [y/N]: "; "y" or "yes" in any case means
// yes, empty means def, anything else no. A read failure, EOF included, is
// returned with the answer false.
Result<bool> promptYesNo(std::string_view message, bool def);

// The options of unlink and remove.
struct packageFlags {
  bool dryRun = false;
};

struct ParsedPackageArgs {
  packageFlags flags;
  std::string pkg;
};

// "--dry-run" anywhere; one non-empty spec; the first offending argument in
// order decides the error.
Result<ParsedPackageArgs> parsePackageFlags(const std::vector<std::string>& args);

}  // namespace drelk
