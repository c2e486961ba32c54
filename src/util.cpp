/*
 * Wraps POSIX calls and UTF-8 text handling in small helpers that report failures as Error values.
 * Errors keep the errno and the chain of causes, so callers can test them after wrapping. To
 * replace a file, createBeside opens a temporary name in the same directory, the caller fills it,
 * and renameIntoPlace takes the outcome and either renames or cleans up. quote, trimSpace, toLower
 * and isValidUtf8 step through their input with decodeUtf8. The prompts write through writeOut,
 * which remembers the first failure, and read through one shared Reader.
 */
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace drelk {
namespace {

// Both ends are inclusive.
struct CodePointRange {
  char32_t lo;
  char32_t hi;
};
#include "unicode_tables.inc"

// The system's description of err, in the lower case of error messages
// ("No such file or directory" becomes "no such file or directory").
std::string describeErrno(int err) {
  std::string text = std::strerror(err);
  // The second letter must be lower case too, so a text starting with an acronym or with "I/O"
  // keeps its capital.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error& firstOutputFailure() {
  // The object is never destroyed, so outputFailure can still be read while other statics are
  // being torn down at exit.
  static Error* failure = new Error(Error::success());  // lives until exit
  return *failure;
}

const char kHex[] = "0123456789abcdef";

// Writes exactly digits hex digits, highest first, padded with zeros: value 0xA with 2 digits
// takes shifts 4 and 0 and gives "0a". Higher bits are dropped.
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Appends one decoded code point the way %q spells it.
void appendQuotedRune(std::string& out, char32_t r, std::string_view bytes) {
  switch (r) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (isPrintable(r)) {
    out.append(bytes);
  } else if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// ---- Error ----

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), 0, nullptr})) {}

// The new Rep has errnum 0 and shares the cause's Rep, so is() and errnum() still find what lies
// beneath. Context "load" around "open x: no such file or directory" reads "load: open x: no such
// file or directory".
Error Error::wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error(std::make_shared<const Rep>(Rep{std::move(message), 0, cause.rep_}));
}

// err must be captured by the caller before any other call can change errno; it is kept beside the
// text so that errnum() and isNotExist() need not parse the message.
Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += describeErrno(err);
  return Error(std::make_shared<const Rep>(Rep{std::move(message), err, nullptr}));
}

Error Error::fromErrno(std::string_view op, std::string_view oldPath, std::string_view newPath,
                       int err) {
  std::string both(oldPath);
  both += ' ';
  both += newPath;
  return fromErrno(op, both, err);
}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

// Compares the identity of the Rep, not the message: two errors built separately from the same
// text do not match, while copies of a shared constant such as errEndOfInput do, however deeply
// wrapped. A target without a Rep matches nothing.
bool Error::is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

// The outermost non-zero number wins; 0 means that no system call failure is in the chain.
int Error::errnum() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

bool Error::isNotExist() const { return errnum() == ENOENT; }

void valueOfFailedResult(const Error& error) {
  // A caller that skipped ok() is a bug; a made-up value could act on the
  // user's files, so the process stops here instead.
  std::string text = "drelk: internal error: value of a failed result: " + error.message() + "\n";
  (void)writeAll(STDERR_FILENO, text, "stderr");  // nothing more can be done about a failure here
  std::abort();
}

// ---- Fd ----

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it. Otherwise the old
  // descriptor is closed first, and its close result is dropped.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { close(); }

int Fd::close() {
  // Closing twice is harmless: the first call leaves -1 behind, so the destructor after an
  // explicit close does nothing. Call close directly when its errno matters, since the destructor
  // discards it.
  if (fd_ < 0) return 0;
  // The descriptor is gone after close whatever it reports; never retry it.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

// ---- Listing ----

namespace {

// The kind of one entry as the listing gives it: false when it does not.
bool listedKind(const dirent* e, EntryType& type) {
#ifdef DT_UNKNOWN
  switch (e->d_type) {
    // Some file systems do not fill in the type; listDirectory then asks fstatat.
    case DT_UNKNOWN: return false;
    case DT_DIR: type = EntryType::directory; return true;
    case DT_LNK: type = EntryType::symlink; return true;
    default: type = EntryType::other; return true;
  }
#else
  (void)e;
  (void)type;
  return false;
#endif
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

EntryType typeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

std::string entryPath(const std::string& dirPath, const std::string& name) {
  // Listing "." gives "a" rather than "./a", and "/" gives "/a" rather than "//a".
  if (dirPath == ".") return name;
  if (!dirPath.empty() && dirPath.back() == '/') return dirPath + name;
  return dirPath + "/" + name;
}

// Takes ownership of dir, whether it succeeds or not; path serves only for messages. After a
// failure part way, out may hold the entries read so far, unsorted, so use it only on success.
Error listDirectory(Fd dir, const std::string& path, ListKinds kinds, std::vector<DirEntry>& out) {
  out.clear();
  const int fd = dir.get();
  DirHandle stream(::fdopendir(fd));
  // dir has not been released yet, so its destructor closes the descriptor on this return.
  if (!stream) return Error::fromErrno("open", path, errno);
  dir.release();  // the stream owns it now
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and it is
    // left untouched at the end, so it has to be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (e == nullptr) {
      if (errno != 0) return Error::fromErrno("readdir", path, errno);
      break;
    }
    if (isDotOrDotDot(e->d_name)) continue;
    EntryType type = EntryType::other;
    if (!listedKind(e, type)) {
      struct stat st;
      // fd is still open here because the stream holds it. AT_SYMLINK_NOFOLLOW makes a link report
      // itself, not its destination, in line with what d_type gives.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;  // before the path is built
        if (err == ENOENT) continue;  // gone since the listing
        return Error::fromErrno("lstat", entryPath(path, e->d_name), err);
      }
      type = typeOfMode(st.st_mode);
    }
    if (kinds == ListKinds::directoriesAndLinks && type == EntryType::other) continue;
    out.push_back(DirEntry{e->d_name, type});
  }
  // std::string compares its chars as unsigned: byte order.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return Error::success();
}

// ---- Removal ----

Error removeAll(const std::string& path) {
  // A path that is already missing counts as removed. lstat looks at a link itself, so a link to a
  // directory is removed without touching what it points to.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return err == ENOENT ? Error::success() : Error::fromErrno("lstat", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW: a directory swapped for a link meanwhile is not emptied
    // through it; the link alone is removed below.
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) {
      std::vector<DirEntry> entries;
      // The whole listing is read before anything is deleted, so removals cannot disturb the
      // iteration. The first failure ends the walk and leaves the remaining entries in place.
      TRY(listDirectory(std::move(fd), path, ListKinds::all, entries));
      for (const DirEntry& e : entries) TRY(removeAll(entryPath(path, e.name)));
    } else if (errno != ELOOP && errno != ENOTDIR) {
      return Error::fromErrno("open", path, errno);
    }
  }
  // remove unlinks files and links and calls rmdir for directories, which is why the contents have
  // to go first. ENOENT means something else removed it in the meantime.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove", path, errno);
  return Error::success();
}

// ---- Output ----

Result<Fd> createBeside(const std::string& path, mode_t mode, std::string& name) {
  // Short whatever path's own name is, so that it fits where path fits.
  const size_t slash = path.rfind('/');
  // The temporary file shares path's directory because rename cannot cross file systems. For
  // "/a/b" in process 42 the first name tried is "/a/.drelk-42-0"; for "b" it is ".drelk-42-0".
  const std::string stem = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                           ".drelk-" + std::to_string(::getpid()) + "-";
  for (unsigned attempt = 0;; ++attempt) {
    name = stem + std::to_string(attempt);
    // O_EXCL makes creation fail on an existing name, links included, so no other file is opened
    // or truncated. On success name holds the path to pass to renameIntoPlace.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR || errno == EEXIST) continue;  // EEXIST: a name in use
    return Error::fromErrno("open", path, errno);
  }
}

// filled is the outcome of writing tmp. If it is a failure, rename is skipped and path keeps its
// old contents; that first error is what the caller gets back.
Error renameIntoPlace(const std::string& tmp, const std::string& path, const Error& filled) {
  Error err = filled;
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error::fromErrno("rename", tmp, path, errno);
  }
  // A failure here is ignored so that it cannot hide err. After a successful rename tmp no longer
  // exists under that name, so nothing is unlinked.
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

Result<Fd> lockDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open", dir, errno);
  // Blocks until the exclusive lock is granted; a signal only restarts the wait. The lock belongs
  // to the open descriptor, so the caller must keep the returned Fd for as long as it needs the
  // lock.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Error::fromErrno("flock", dir, errno);
  }
  return fd;
}

Error writeAll(int fd, std::string_view text, std::string_view name) {
  // write may accept only part of the text, so the loop goes on with the rest. Empty text succeeds
  // without a system call.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be tried for ever.
    if (n <= 0) return Error::fromErrno("write", name, n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error::success();
}

int syncToDisk(int fd) {
#ifdef F_FULLFSYNC
  // Where it exists, this also asks the drive to flush its own cache; when it fails, for instance
  // because the file system lacks it, plain fsync decides the result.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
}

Error syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open", dir, errno);
  // EINVAL is let through because some file systems cannot sync a directory.
  if (const int err = syncToDisk(fd.get()); err != 0 && err != EINVAL) {
    return Error::fromErrno("fsync", dir, err);
  }
  return Error::success();
}

Error writeOut(std::string_view text) {
  Error err = writeAll(STDOUT_FILENO, text, "stdout");
  // Only the first failure is kept, so a caller that ignores the return value can still be noticed
  // through outputFailure. writeErr records nothing.
  if (!err.ok() && firstOutputFailure().ok()) firstOutputFailure() = err;
  return err;
}

Error writeErr(std::string_view text) { return writeAll(STDERR_FILENO, text, "stderr"); }

const Error& outputFailure() { return firstOutputFailure(); }

// ---- Text ----

char32_t decodeUtf8(std::string_view text, size_t pos, size_t& size) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = at(pos);
  size = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kBadRune;
  }
  // need counts the bytes after the first, so the last one read is at pos + need.
  if (pos + need >= text.size()) return kBadRune;  // truncated
  unsigned char b1 = at(pos + 1);
  if (b1 < lo || b1 > hi) return kBadRune;
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i <= need; ++i) {
    if (!isContinuation(at(pos + i))) return kBadRune;
    r = (r << 6) | (at(pos + i) & 0x3F);
  }
  size = need + 1;
  return r;
}

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t size;
    // Both tests are needed: kBadRune with a larger size was properly encoded in the text, and
    // only size 1 marks a bad byte.
    if (decodeUtf8(text, i, size) == kBadRune && size == 1) return false;
    i += size;
  }
  return true;
}

bool isPrintable(char32_t r) {
  if (r == ' ') return true;
  // Finds the first range starting above r; the one before it is then the only candidate. This
  // needs kPrintableRanges sorted and without overlaps.
  auto it = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), r,
                             [](char32_t v, const CodePointRange& range) { return v < range.lo; });
  return it != std::begin(kPrintableRanges) && r <= std::prev(it)->hi;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t size;
    char32_t r = decodeUtf8(text, i, size);
    // An undecodable byte is shown by its value, so 0xFF comes out as \xff and the result stays
    // readable whatever the input holds.
    if (r == kBadRune && size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else {
      appendQuotedRune(out, r, text.substr(i, size));
    }
    i += size;
  }
  out += '"';
  return out;
}

std::string trimSpace(std::string_view text) {
  // These start crossed, so text with nothing but space ends with begin >= end and gives "". For "
  // a b ", begin stops at 1 and end reaches 4, leaving "a b"; inner space stays.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t size;
    char32_t r = decodeUtf8(text, i, size);
    bool space = isSpace(r) && !(r == kBadRune && size == 1);
    if (!space) {
      begin = std::min(begin, i);
      end = i + size;
    }
    i += size;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t size;
    char32_t r = decodeUtf8(text, i, size);
    // Only ASCII letters and the two characters below, which map to ASCII letters, are changed.
    // Everything else, invalid bytes included, is copied byte for byte.
    if (r >= 'A' && r <= 'Z') {
      out += static_cast<char>(r - 'A' + 'a');
    } else if (r == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
    } else if (r == 0x212A) {  // KELVIN SIGN
      out += 'k';
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

// ---- Standard input ----

const Error errEndOfInput("EOF");

// The line keeps its "\n". On end of input or a read failure, line holds whatever came before it,
// so a last line without a newline arrives together with errEndOfInput.
Error Reader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    const char* begin = buffer_ + start_;
    const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (newline != nullptr) {
      size_t n = static_cast<size_t>(newline - begin) + 1;
      line.append(begin, n);
      start_ += n;
      return Error::success();
    }
    line.append(begin, end_ - start_);
    // The buffered bytes are now in line; resetting before the read keeps them from being
    // delivered again if it fails.
    start_ = end_ = 0;
    ssize_t n = ::read(STDIN_FILENO, buffer_, kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read", "/dev/stdin", errno);
    if (n == 0) return errEndOfInput;
    end_ = static_cast<size_t>(n);
  }
}

Reader& newReader() {
  // Each call returns the same Reader. It may have read beyond the current line, and a second one
  // would miss those buffered bytes.
  static Reader* reader = new Reader();  // lives until exit, never reset
  return *reader;
}

Result<std::string> promptWithDefault(std::string_view label, const std::string& def) {
  Reader& reader = newReader();
  std::string prompt(label);
  if (!def.empty()) prompt += " [" + def + "]";
  prompt += ": ";
  TRY(writeOut(prompt));
  std::string line;
  // Whatever arrived before the end of input or a failure is the answer.
  (void)reader.readLine(line);
  std::string text = trimSpace(line);
  // Blank input, or none at all, selects def.
  return text.empty() ? def : std::move(text);
}

Result<bool> promptYesNo(std::string_view message, bool def) {
  Reader& reader = newReader();
  std::string prompt(message);
  prompt += def ? " [Y/n]: " : " [y/N]: ";
  Error shown = writeOut(prompt);
  if (!shown.ok()) return shown;
  std::string line;
  Error err = reader.readLine(line);
  // Unlike promptWithDefault, an answer cut off by the end of input is not used; the caller gets
  // the error.
  if (!err.ok()) return err;
  std::string answer = trimSpace(toLower(line));
  if (answer.empty()) return def;
  // def applies to a blank answer only: " YES " is true, while any other text, such as "sure", is
  // false even when def is true.
  return answer == "y" || answer == "yes";
}

// ---- unlink and remove options ----

Result<ParsedPackageArgs> parsePackageFlags(const std::vector<std::string>& args) {
  ParsedPackageArgs parsed;
  for (const std::string& arg : args) {
    if (arg == "--dry-run") {
      parsed.flags.dryRun = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return Error("unknown flag " + quote(arg));
    } else if (!parsed.pkg.empty()) {
      return Error("too many arguments");
    } else {
      parsed.pkg = arg;
    }
  }
  if (parsed.pkg.empty()) return Error("missing package");
  return parsed;
}

}  // namespace drelk
