// A file system that loses what was not flushed when the power goes, for the
// power-cut tests: a passthrough FUSE file system over a backing folder.
//
//   power_cut_fs BACKING MOUNTPOINT
//
// Mounts BACKING at MOUNTPOINT in the foreground and prints "ready". Every
// byte written through the mount is remembered as unflushed, per file (per
// backing inode, so a rename keeps it), until an fsync or fdatasync of that
// file (sync_file_range, close and the like are no flush). Commands on
// standard input, each answered with one line:
//   cut    the power goes: every unflushed byte of every file is overwritten
//          with zeros in the backing file, names and sizes kept (as a disk
//          whose file system keeps its metadata in a journal, such as NTFS,
//          shows it after the power came back); answers "cut FILES BYTES"
//   sync   everything written so far counts as flushed (what the system's own
//          write-back does after a while); answers "sync FILES"
//   quit   unmounts and ends
// End of input, SIGTERM, SIGINT and SIGHUP unmount and end too. Whatever
// process reads a file after a cut reads the zeros: the kernel's page cache of
// a file is dropped at every open (no kernel_cache), and the program under
// test is stopped before the cut, so no file is open then.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

int g_root = -1;   // the backing folder

// The path below the backing folder, for the *at calls.
const char* rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

struct Handle {
  int fd;
  dev_t dev;
  ino_t ino;
  bool append;
};

Handle* handle(const fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

// The unflushed byte ranges of every file, by backing inode. Each dirty file
// keeps a descriptor of its own for the cut (the file may have been renamed
// or closed by then).
class DirtyFiles {
 public:
  void add(const Handle& h, off_t start, off_t end) {
    if (end <= start) return;
    std::lock_guard lock(mutex_);
    auto& d = files_[{h.dev, h.ino}];
    if (d.fd < 0) {
      // A description of its own, writable and without O_APPEND.
      const std::string self = "/proc/self/fd/" + std::to_string(h.fd);
      d.fd = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
      if (d.fd < 0) std::fprintf(stderr, "power_cut_fs: cannot reopen %s: %s\n", self.c_str(), std::strerror(errno));
    }
    auto& r = d.ranges;
    auto it = r.upper_bound(start);
    if (it != r.begin()) {
      auto before = std::prev(it);
      if (before->second >= start) {
        start = before->first;
        end = std::max(end, before->second);
        it = r.erase(before);
      }
    }
    while (it != r.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = r.erase(it);
    }
    r.emplace(start, end);
  }

  // An fsync of the file, or its last name gone.
  void forget(dev_t dev, ino_t ino) {
    std::lock_guard lock(mutex_);
    auto it = files_.find({dev, ino});
    if (it == files_.end()) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    files_.erase(it);
  }

  // Zeros over every unflushed byte that lies inside its file's size now.
  std::pair<int, std::uint64_t> cut() {
    std::lock_guard lock(mutex_);
    int count = 0;
    std::uint64_t bytes = 0;
    static const char zeros[1 << 16] = {};
    for (auto& [key, d] : files_) {
      struct stat st {};
      if (d.fd < 0 || ::fstat(d.fd, &st) != 0) continue;
      std::uint64_t here = 0;
      for (auto [start, end] : d.ranges) {
        end = std::min<off_t>(end, st.st_size);
        for (off_t at = start; at < end;) {
          const auto n = ::pwrite(d.fd, zeros, std::size_t(std::min<off_t>(end - at, off_t(sizeof zeros))), at);
          if (n <= 0) {
            std::fprintf(stderr, "power_cut_fs: cannot zero inode %llu: %s\n",
                         static_cast<unsigned long long>(key.second), std::strerror(errno));
            break;
          }
          at += n;
          here += std::uint64_t(n);
        }
      }
      if (here > 0) ++count;
      bytes += here;
      ::close(d.fd);
    }
    files_.clear();
    return {count, bytes};
  }

  int sync() {
    std::lock_guard lock(mutex_);
    const int n = int(files_.size());
    for (auto& [key, d] : files_)
      if (d.fd >= 0) ::close(d.fd);
    files_.clear();
    return n;
  }

 private:
  struct Dirty {
    int fd = -1;
    std::map<off_t, off_t> ranges;   // start -> end, apart and merged
  };
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, Dirty> files_;
};

DirtyFiles g_dirty;
std::mutex g_append;   // an O_APPEND write and the look at where it landed

int errno_or(int rc) { return rc < 0 ? -errno : rc; }

int open_handle(int fd, int flags, fuse_file_info* fi) {
  if (fd < 0) return -errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(new Handle{fd, st.st_dev, st.st_ino, (flags & O_APPEND) != 0});
  fi->keep_cache = 0;
  fi->direct_io = 0;
  return 0;
}

void* fs_init(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->hard_remove = 1;   // no ".fuse_hidden" files beside the program's own
  cfg->nullpath_ok = 1;   // what is open is reached by its handle
  cfg->kernel_cache = 0;  // the page cache goes at every open: no stale bytes after a cut
  cfg->auto_cache = 0;
  cfg->direct_io = 0;
  cfg->negative_timeout = 0;
  // Every write reaches this program when it is made, never later.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return errno_or(::fstat(handle(fi)->fd, st));
  return errno_or(::fstatat(g_root, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int fs_readlink(const char* path, char* buf, std::size_t size) {
  if (size == 0) return -EINVAL;
  const auto n = ::readlinkat(g_root, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fs_mknod(const char* path, mode_t mode, dev_t rdev) { return errno_or(::mknodat(g_root, rel(path), mode, rdev)); }
int fs_mkdir(const char* path, mode_t mode) { return errno_or(::mkdirat(g_root, rel(path), mode)); }
int fs_rmdir(const char* path) { return errno_or(::unlinkat(g_root, rel(path), AT_REMOVEDIR)); }
int fs_symlink(const char* target, const char* path) { return errno_or(::symlinkat(target, g_root, rel(path))); }
int fs_link(const char* from, const char* to) { return errno_or(::linkat(g_root, rel(from), g_root, rel(to), 0)); }

int fs_unlink(const char* path) {
  struct stat st {};
  const bool last = ::fstatat(g_root, rel(path), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                    st.st_nlink == 1;
  if (::unlinkat(g_root, rel(path), 0) != 0) return -errno;
  if (last) g_dirty.forget(st.st_dev, st.st_ino);
  return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~unsigned(RENAME_NOREPLACE | RENAME_EXCHANGE)) return -EINVAL;
  struct stat source {}, target {};
  const bool replaces = !(flags & RENAME_EXCHANGE) &&
                        ::fstatat(g_root, rel(to), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target.st_mode) &&
                        target.st_nlink == 1 && ::fstatat(g_root, rel(from), &source, AT_SYMLINK_NOFOLLOW) == 0 &&
                        source.st_ino != target.st_ino;
  if (::renameat2(g_root, rel(from), g_root, rel(to), flags) != 0) return -errno;
  if (replaces) g_dirty.forget(target.st_dev, target.st_ino);
  return 0;
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi) return errno_or(::fchmod(handle(fi)->fd, mode));
  return errno_or(::fchmodat(g_root, rel(path), mode, 0));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi) return errno_or(::fchown(handle(fi)->fd, uid, gid));
  return errno_or(::fchownat(g_root, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return errno_or(::ftruncate(handle(fi)->fd, size));
  const int fd = ::openat(g_root, rel(path), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = errno_or(::ftruncate(fd, size));
  ::close(fd);
  return rc;
}

int fs_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (fi) return errno_or(::futimens(handle(fi)->fd, tv));
  return errno_or(::utimensat(g_root, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

int fs_open(const char* path, fuse_file_info* fi) {
  return open_handle(::openat(g_root, rel(path), fi->flags | O_CLOEXEC), fi->flags, fi);
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  return open_handle(::openat(g_root, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode), fi->flags, fi);
}

int fs_read(const char*, char* buf, std::size_t size, off_t offset, fuse_file_info* fi) {
  return errno_or(int(::pread(handle(fi)->fd, buf, size, offset)));
}

int fs_write(const char*, const char* buf, std::size_t size, off_t offset, fuse_file_info* fi) {
  Handle& h = *handle(fi);
  if (!h.append) {
    const auto n = ::pwrite(h.fd, buf, size, offset);
    if (n < 0) return -errno;
    g_dirty.add(h, offset, offset + n);
    return int(n);
  }
  // pwrite on an O_APPEND descriptor writes at the end, wherever `offset`
  // points: the bytes are where the file ends after it.
  std::lock_guard lock(g_append);
  const auto n = ::pwrite(h.fd, buf, size, offset);
  if (n < 0) return -errno;
  struct stat st {};
  if (::fstat(h.fd, &st) == 0) g_dirty.add(h, st.st_size - n, st.st_size);
  return int(n);
}

int fs_statfs(const char*, struct statvfs* st) { return errno_or(::fstatvfs(g_root, st)); }

int fs_flush(const char*, fuse_file_info*) { return 0; }

int fs_release(const char*, fuse_file_info* fi) {
  Handle* h = handle(fi);
  ::close(h->fd);
  delete h;
  return 0;
}

// The flush that counts. The backing file need not reach its own disk: the
// cut is ours, not the machine's.
int fs_fsync(const char*, int, fuse_file_info* fi) {
  g_dirty.forget(handle(fi)->dev, handle(fi)->ino);
  return 0;
}

int fs_opendir(const char* path, fuse_file_info* fi) {
  const int fd = ::openat(g_root, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(d);
  return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  DIR* d = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(d);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) return -errno;
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = mode_t(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags(0))) return 0;
  }
}

int fs_releasedir(const char*, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

// Names are kept at a cut whether or not their folder was flushed.
int fs_fsyncdir(const char*, int, fuse_file_info*) { return 0; }

int fs_access(const char* path, int mask) { return errno_or(::faccessat(g_root, rel(path), mask, 0)); }

fuse_operations operations() {
  fuse_operations op{};
  op.init = fs_init;
  op.getattr = fs_getattr;
  op.readlink = fs_readlink;
  op.mknod = fs_mknod;
  op.mkdir = fs_mkdir;
  op.unlink = fs_unlink;
  op.rmdir = fs_rmdir;
  op.symlink = fs_symlink;
  op.rename = fs_rename;
  op.link = fs_link;
  op.chmod = fs_chmod;
  op.chown = fs_chown;
  op.truncate = fs_truncate;
  op.open = fs_open;
  op.read = fs_read;
  op.write = fs_write;
  op.statfs = fs_statfs;
  op.flush = fs_flush;
  op.release = fs_release;
  op.fsync = fs_fsync;
  op.opendir = fs_opendir;
  op.readdir = fs_readdir;
  op.releasedir = fs_releasedir;
  op.fsyncdir = fs_fsyncdir;
  op.access = fs_access;
  op.create = fs_create;
  op.utimens = fs_utimens;
  return op;
}

std::mutex g_out;
void say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Unmounts once, from whichever thread asks first: the loop then ends.
void shut_down(fuse* f) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  fuse_exit(f);
  fuse_unmount(f);
  // Should a worker not wake, the process ends anyway.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::fprintf(stderr, "power_cut_fs: the loop did not end after the unmount\n");
    std::_Exit(1);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: power_cut_fs BACKING MOUNTPOINT\n");
    return 2;
  }
  ::umask(0);   // the modes asked through the mount are the modes made
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  g_root = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_root < 0) {
    std::fprintf(stderr, "power_cut_fs: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }

  // The signals are taken by a thread of their own, never by a worker.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string name = argv[0];
  std::string options = "fsname=power_cut_fs,subtype=power_cut";
  char o[] = "-o";
  char* fuse_argv[] = {name.data(), o, options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  const auto op = operations();
  fuse* f = fuse_new(&args, &op, sizeof op, nullptr);
  if (!f) {
    std::fprintf(stderr, "power_cut_fs: fuse_new failed\n");
    return 1;
  }
  if (fuse_mount(f, argv[2]) != 0) {
    std::fprintf(stderr, "power_cut_fs: cannot mount %s\n", argv[2]);
    fuse_destroy(f);
    return 1;
  }

  std::thread([f, stop_signals] {
    int s = 0;
    sigwait(&stop_signals, &s);
    shut_down(f);
  }).detach();
  std::thread([f] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "cut") {
        auto [count, bytes] = g_dirty.cut();
        say("cut " + std::to_string(count) + " " + std::to_string(bytes));
      } else if (line == "sync") {
        say("sync " + std::to_string(g_dirty.sync()));
      } else if (line == "quit") {
        break;
      } else if (!line.empty()) {
        say("error unknown command: " + line);
      }
    }
    shut_down(f);
  }).detach();

  say("ready");
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, 16);
  const int rc = fuse_loop_mt(f, config);
  fuse_loop_cfg_destroy(config);
  shut_down(f);   // a loop that ended by itself (the mount was taken away)
  fuse_destroy(f);
  std::fflush(stdout);
  std::_Exit(rc == 0 ? 0 : 1);
}
