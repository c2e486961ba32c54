// A library preloaded into the tests and into drelk (Linux and glibc only):
// it changes what directory listings say, the way some file systems and
// other processes do.
//
//   DRELK_SHIM_UNKNOWN_KINDS  when set, every entry is listed of unknown kind
//                             (DT_UNKNOWN), as file systems without entry
//                             types list them
//   DRELK_SHIM_PHANTOMS       "name:kind,..." (kind d, l or u): entries added
//                             to every listing that are not there, as if
//                             removed right after their directory was read;
//                             kind e is a directory that opening fails with
//                             an input/output error, as on a failing disk
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#if defined(__linux__) && defined(__GLIBC__)

namespace {

struct Phantom {
  std::string name;
  unsigned char type;
  bool failsToOpen;
};

struct Settings {
  bool unknownKinds = false;
  std::vector<Phantom> phantoms;
};

const Settings& settings() {
  static const Settings s = [] {
    Settings out;
    out.unknownKinds = std::getenv("DRELK_SHIM_UNKNOWN_KINDS") != nullptr;
    const char* spec = std::getenv("DRELK_SHIM_PHANTOMS");
    std::string rest = spec != nullptr ? spec : "";
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string item = rest.substr(0, comma);
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      const size_t colon = item.rfind(':');
      if (colon == std::string::npos || colon + 2 != item.size()) continue;
      const char kind = item[colon + 1];
      const bool dir = kind == 'd' || kind == 'e';
      out.phantoms.push_back({item.substr(0, colon),
                              static_cast<unsigned char>(dir           ? DT_DIR
                                                         : kind == 'l' ? DT_LNK
                                                                       : DT_UNKNOWN),
                              kind == 'e'});
    }
    return out;
  }();
  return s;
}

// How many phantoms each open stream has handed out, with room for the entry
// last handed out; streams are used by one thread at a time, but several
// threads list at once.
struct StreamState {
  size_t phantomsGiven = 0;
  dirent64 entry;
};
std::mutex mu;
std::map<void*, StreamState> streams;

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The next phantom of dir as an entry of type Entry, or nullptr when all are
// given.
template <class Entry>
Entry* phantom(void* dir) {
  const std::vector<Phantom>& phantoms = settings().phantoms;
  std::lock_guard<std::mutex> lock(mu);
  StreamState& state = streams[dir];
  if (state.phantomsGiven >= phantoms.size()) return nullptr;
  const Phantom& p = phantoms[state.phantomsGiven++];
  Entry* e = reinterpret_cast<Entry*>(&state.entry);
  std::memset(&state.entry, 0, sizeof state.entry);
  e->d_ino = 1;
  e->d_type = settings().unknownKinds ? static_cast<unsigned char>(DT_UNKNOWN) : p.type;
  std::strncpy(e->d_name, p.name.c_str(), sizeof e->d_name - 1);
  return e;
}

template <class Entry>
Entry* adjust(Entry* e, void* dir) {
  if (e == nullptr) return settings().phantoms.empty() ? nullptr : phantom<Entry>(dir);
  if (settings().unknownKinds) e->d_type = DT_UNKNOWN;
  return e;
}

// Whether path names a phantom that fails to open.
bool failsToOpen(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  for (const Phantom& p : settings().phantoms) {
    if (p.failsToOpen && p.name == name) return true;
  }
  return false;
}

using OpenAt = int (*)(int, const char*, int, ...);

// openat, or the failure a failing phantom gives.
int openUnlessFailing(OpenAt real, int dirFd, const char* path, int flags, va_list ap) {
  if (failsToOpen(path)) {
    errno = EIO;
    return -1;
  }
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  return real(dirFd, path, flags, mode);
}

}  // namespace

extern "C" {

int openat(int dirFd, const char* path, int flags, ...) {
  static const auto real = next<OpenAt>("openat");
  va_list ap;
  va_start(ap, flags);
  const int fd = openUnlessFailing(real, dirFd, path, flags, ap);
  va_end(ap);
  return fd;
}

int openat64(int dirFd, const char* path, int flags, ...) {
  static const auto real = next<OpenAt>("openat64");
  va_list ap;
  va_start(ap, flags);
  const int fd = openUnlessFailing(real, dirFd, path, flags, ap);
  va_end(ap);
  return fd;
}

// drelk reaches directories below a root with openat2, by number.
long syscall(long number, ...) {
  static const auto real = next<long (*)(long, ...)>("syscall");
  va_list ap;
  va_start(ap, number);
  long args[6];
  for (long& arg : args) arg = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_openat2
  if (number == SYS_openat2 && failsToOpen(reinterpret_cast<const char*>(args[1]))) {
    errno = EIO;
    return -1;
  }
#endif
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

dirent* readdir(DIR* dir) {
  static const auto real = next<dirent* (*)(DIR*)>("readdir");
  return adjust(real(dir), dir);
}

dirent64* readdir64(DIR* dir) {
  static const auto real = next<dirent64* (*)(DIR*)>("readdir64");
  return adjust(real(dir), dir);
}

int closedir(DIR* dir) {
  static const auto real = next<int (*)(DIR*)>("closedir");
  {
    std::lock_guard<std::mutex> lock(mu);
    streams.erase(dir);
  }
  return real(dir);
}

}  // extern "C"

#endif
