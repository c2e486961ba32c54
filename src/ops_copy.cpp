#include <memory>

#include "ops.h"
#include "ops_internal.h"
#include "path.h"

namespace drelk {

Error changedSinceExamined(const std::string& place, std::string_view refused) {
  return Error(place + " has changed since it was examined; refusing to " + std::string(refused) +
               " it");
}

namespace {

Error notRegular(const std::string& path) { return Error(path + " is not a regular file"); }

Error copyBytes(int from, const std::string& src, int to, const std::string& dst) {
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    TRY_ASSIGN(const size_t n, readSome(from, buffer.get(), kChunk, src));
    if (n == 0) return Error::success();
    TRY(writeAll(to, std::string_view(buffer.get(), n), dst));
  }
}

// The source of a copy, open, with its status: only a regular file has
// bytes to copy.
struct CopySource {
  Fd fd;
  struct stat st;
};

Result<CopySource> openCopySource(const std::string& src) {
  TRY_ASSIGN(Fd from, openForReading(src));
  TRY_ASSIGN(const struct stat st, statOpen(from, src));
  if (!S_ISREG(st.st_mode)) return notRegular(src);
  return CopySource{std::move(from), st};
}

// Copies the bytes of from (src) into to, then syncs and closes to: callers
// delete the repository file right after a copy succeeds, so the copy must
// be on disk, and a late write error seen at close must count. Failures name
// the destination as shown, the place the copy is meant for.
Error copyInto(const Fd& from, const std::string& src, Fd& to, const std::string& shown) {
  TRY(copyBytes(from.get(), src, to.get(), shown));
  TRY(syncFile(to, shown));
  return to.close(shown);
}

// The temporary copy that an ending signal removes while the guard lives:
// only a file this process has just made, known to the handler from the
// moment it exists.
class TempCopyGuard {
 public:
  TempCopyGuard() = default;
  ~TempCopyGuard() { disarmRemovalOnSignal(); }
  TempCopyGuard(const TempCopyGuard&) = delete;
  TempCopyGuard& operator=(const TempCopyGuard&) = delete;

  // createBeside, with the ending signals held until the new file is known
  // to the handler: one that comes meanwhile removes it once let through.
  Result<Fd> create(const std::string& beside, mode_t mode, std::string& name) {
    const EndingSignalsHeld held;
    Result<Fd> fd = createBeside(beside, mode, name);
    if (fd.ok()) armRemovalOnSignal(name);
    return fd;
  }
};

// Whether path is still the link examined: the same entry, with the same
// content. An entry that is gone is not.
Result<bool> isExaminedLink(const std::string& path, const ExaminedLink& examined) {
  Result<struct stat> st = lstatPath(path);
  if (!st.ok()) {
    if (isGone(st.error())) return false;
    return st.error();
  }
  if (identityOf(*st) != examined.identity) return false;
  TRY_ASSIGN(std::string content, readLink(path));
  return content == examined.content;
}

// Where no swap exists: place is checked right before a plain rename.
Error renameOntoExamined(const std::string& tmp, const std::string& place,
                         const ExaminedLink& examined) {
  TRY_ASSIGN(bool same, isExaminedLink(place, examined));
  if (!same) return changedSinceExamined(place, "replace");
  return renameReplacing(tmp, place);
}

// Puts the filled copy tmp at place while place is still the link examined,
// and removes tmp whenever it still holds the copy. The names are swapped,
// so that the check of what stood at place comes after it left: the old
// link is then deleted, or anything else swapped back. The ending signals
// are held throughout; the kept threads of the command hold them always, so
// they reach this thread alone: for a moment tmp names what stood at place,
// which a signal must not remove.
Error swapIntoPlace(const std::string& tmp, const std::string& place,
                    const ExaminedLink& examined) {
  const EndingSignalsHeld held;
  if (Error swapped = renameExchange(tmp, place); !swapped.ok()) {
    // A place that is gone is what renameOntoExamined finds.
    Error moved = isGone(swapped) || isUnsupported(swapped)
                      ? renameOntoExamined(tmp, place, examined)
                      : swapped;
    if (!moved.ok()) (void)removeEntry(tmp);  // the copy, never anything else
    return moved;
  }
  // tmp no longer names the copy: a signal once let through must leave it.
  disarmRemovalOnSignal();
  Result<bool> same = isExaminedLink(tmp, examined);
  if (same.ok() && *same) {
    // The old link: the copy stands at place.
    return removeEntry(tmp);
  }
  // What came back is not ours to replace: it returns to its place.
  if (!renameExchange(tmp, place).ok()) {
    // It stays at tmp, the copy at place: nothing is removed, and the user
    // is told where it is.
    return Error(place + " has changed since it was examined and could not be put back; it is at " +
                 tmp);
  }
  (void)removeEntry(tmp);  // the copy again
  return same.ok() ? changedSinceExamined(place, "replace") : same.error();
}

}  // namespace

Error replaceLinkWithCopy(const std::string& src, const std::string& linkPath,
                          const ExaminedLink& examined) {
  TRY_ASSIGN(const CopySource from, openCopySource(src));
  {
    TempCopyGuard guard;
    std::string tmp;
    TRY_ASSIGN(Fd to, guard.create(linkPath, from.st.st_mode & 07777, tmp));
    if (Error filled = copyInto(from.fd, src, to, linkPath); !filled.ok()) {
      (void)removeEntry(tmp);
      return filled;
    }
    TRY(swapIntoPlace(tmp, linkPath, examined));
  }
  // The repository file is deleted next: the new name must be durable.
  return syncDirectory(dirName(linkPath));
}

}  // namespace drelk
