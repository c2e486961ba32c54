// A library preloaded into the tests and into drelk (Linux and glibc only):
// it changes what directory listings say, the way some file systems and
// other processes do.
//
//   DRELK_SHIM_UNKNOWN_KINDS  when set, every entry is listed of unknown kind
//                             (DT_UNKNOWN), as file systems without entry
//                             types list them
//   DRELK_SHIM_PHANTOMS       "name:kind,..." (kind d, l or u): entries added
//                             to every listing that are not there, as if
//                             removed right after their directory was read
#include <dirent.h>
#include <dlfcn.h>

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
      out.phantoms.push_back(
          {item.substr(0, colon),
           static_cast<unsigned char>(kind == 'd' ? DT_DIR : kind == 'l' ? DT_LNK : DT_UNKNOWN)});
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

}  // namespace

extern "C" {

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
