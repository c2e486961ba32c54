// A file system for the tests that folds ASCII case, as APFS and HFS+ do by
// default: a passthrough (FUSE) of a backing directory in which a name
// that is not there is looked up among its directory's entries without
// regard to case. A name keeps the case it was made with; inode numbers are
// the backing directory's, so that two spellings of one entry have one
// identity. Test-only; built where libfuse3 is found.
//   casefold_fs BACKING MOUNTPOINT [FUSE OPTIONS]
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string backing;

std::string folded(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The entry of dir named name however its case is spelled; name itself
// when there is none (a name about to be made).
std::string entryOf(const std::string& dir, const std::string& name) {
  struct stat st;
  if (::lstat((dir + "/" + name).c_str(), &st) == 0) return name;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return name;
  std::string found = name;
  const std::string want = folded(name);
  while (const dirent* e = ::readdir(d)) {
    if (folded(e->d_name) == want) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The backing path of a path of the mount, each element found as entryOf
// finds it.
std::string real(const char* path) {
  std::string out = backing;
  const std::string p = path;
  size_t start = 1;
  while (start < p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (end > start) out += "/" + entryOf(out, p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int result(int r) { return r < 0 ? -errno : 0; }

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::lstat(real(path).c_str(), st));
}

int fsReadlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fsMknod(const char* path, mode_t mode, dev_t dev) {
  return result(::mknod(real(path).c_str(), mode, dev));
}
int fsMkdir(const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); }
int fsUnlink(const char* path) { return result(::unlink(real(path).c_str())); }
int fsRmdir(const char* path) { return result(::rmdir(real(path).c_str())); }
int fsSymlink(const char* content, const char* path) {
  return result(::symlink(content, real(path).c_str()));
}
int fsRename(const char* from, const char* to, unsigned int flags) {
  return result(static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags)));
}
int fsLink(const char* from, const char* to) {
  return result(::link(real(from).c_str(), real(to).c_str()));
}
int fsChmod(const char* path, mode_t mode, fuse_file_info*) {
  return result(::chmod(real(path).c_str(), mode));
}
int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return result(::lchown(real(path).c_str(), uid, gid));
}
int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(real(path).c_str(), size));
}
int fsUtimens(const char* path, const struct timespec tv[2], fuse_file_info*) {
  return result(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int fsOpen(const char* path, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}
int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}
int fsRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}
int fsWrite(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}
int fsRelease(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}
int fsFsync(const char*, int, fuse_file_info* fi) {
  return result(::fsync(static_cast<int>(fi->fh)));
}
int fsStatfs(const char* path, struct statvfs* st) {
  return result(::statvfs(real(path).c_str(), st));
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  DIR* d = ::opendir(real(path).c_str());
  if (d == nullptr) return -errno;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(d);
  return 0;
}

int fsSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return result(::lsetxattr(real(path).c_str(), name, value, size, flags));
}
int fsGetxattr(const char* path, const char* name, char* value, size_t size) {
  const ssize_t n = ::lgetxattr(real(path).c_str(), name, value, size);
  return n < 0 ? -errno : static_cast<int>(n);
}
int fsListxattr(const char* path, char* list, size_t size) {
  const ssize_t n = ::llistxattr(real(path).c_str(), list, size);
  return n < 0 ? -errno : static_cast<int>(n);
}
int fsRemovexattr(const char* path, const char* name) {
  return result(::lremovexattr(real(path).c_str(), name));
}

void* fsInit(fuse_conn_info*, fuse_config* cfg) {
  // Every spelling looked up afresh, and the backing inode numbers kept.
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: casefold_fs BACKING MOUNTPOINT [FUSE OPTIONS]\n");
    return 2;
  }
  char* resolved = ::realpath(argv[1], nullptr);
  if (resolved == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  backing = resolved;
  std::free(resolved);
  fuse_operations ops{};
  ops.getattr = fsGetattr;
  ops.readlink = fsReadlink;
  ops.mknod = fsMknod;
  ops.mkdir = fsMkdir;
  ops.unlink = fsUnlink;
  ops.rmdir = fsRmdir;
  ops.symlink = fsSymlink;
  ops.rename = fsRename;
  ops.link = fsLink;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.truncate = fsTruncate;
  ops.open = fsOpen;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.statfs = fsStatfs;
  ops.release = fsRelease;
  ops.fsync = fsFsync;
  ops.setxattr = fsSetxattr;
  ops.getxattr = fsGetxattr;
  ops.listxattr = fsListxattr;
  ops.removexattr = fsRemovexattr;
  ops.readdir = fsReaddir;
  ops.init = fsInit;
  ops.create = fsCreate;
  ops.utimens = fsUtimens;
  // fuse_main takes the mount point and the options; the backing directory
  // is ours.
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
