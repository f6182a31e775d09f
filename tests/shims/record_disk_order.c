/* Preloaded into a test and the programs it starts to record, in the order the kernel saw them,
   every flush of a file or folder to the disk, every name published (rename, link) and every
   folder made, one line each appended to the file $DKT_DISK_ORDER_LOG names:
     fsync <path> | rename <from> <to> | link <from> <to> | mkdir <path>, tab-separated.
   Paths are absolute with their folders resolved. Nothing is recorded while the variable is
   unset. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kPath = 3 * PATH_MAX };

/* Lets a test see that it runs under this library. */
int dkt_disk_order_recorded(void) {
  return 1;
}

static void* real(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

/* The path `name` has from `dirfd`, its folder resolved; the name itself is kept, since it may
   be gone (renamed from) or a link. */
static void resolve(int dirfd, const char* name, char out[kPath]) {
  char joined[kPath], folder[kPath], resolved[kPath];
  if (name[0] == '/' || dirfd == AT_FDCWD) {
    snprintf(joined, sizeof joined, "%s", name);
  } else {
    char link[64], at[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, at, sizeof at - 1);
    at[n < 0 ? 0 : n] = '\0';
    snprintf(joined, sizeof joined, "%s/%.*s", at, PATH_MAX, name);
  }
  char copy[kPath];
  snprintf(copy, sizeof copy, "%s", joined);
  snprintf(folder, sizeof folder, "%s", dirname(copy));
  snprintf(copy, sizeof copy, "%s", joined);
  const char* base = basename(copy);
  if (!realpath(folder, resolved)) snprintf(resolved, sizeof resolved, "%s", folder);
  snprintf(out, kPath, "%.*s/%.*s", PATH_MAX, resolved, PATH_MAX, base);
}

static void record(const char* step, const char* a, const char* b) {
  const char* log = getenv("DKT_DISK_ORDER_LOG");
  if (!log) return;
  char line[3 * kPath];
  int n = snprintf(line, sizeof line, b ? "%s\t%s\t%s\n" : "%s\t%s\n", step, a, b);
  int saved = errno;
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t written = write(fd, line, (size_t)n);
    (void)written; /* a line lost shows as a step missing */
    close(fd);
  }
  errno = saved;
}

static void record_fd(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  path[n < 0 ? 0 : n] = '\0';
  record("fsync", path, NULL);
}

static void record_pair(const char* step, int from_dir, const char* from, int to_dir,
                        const char* to) {
  char a[kPath], b[kPath];
  resolve(from_dir, from, a);
  resolve(to_dir, to, b);
  record(step, a, b);
}

int fsync(int fd) {
  static int (*next)(int);
  if (!next) *(void**)(&next) = real("fsync");
  int r = next(fd);
  if (r == 0) record_fd(fd);
  return r;
}

int fdatasync(int fd) {
  static int (*next)(int);
  if (!next) *(void**)(&next) = real("fdatasync");
  int r = next(fd);
  if (r == 0) record_fd(fd);
  return r;
}

int rename(const char* from, const char* to) {
  static int (*next)(const char*, const char*);
  if (!next) *(void**)(&next) = real("rename");
  char a[kPath], b[kPath];
  resolve(AT_FDCWD, from, a);
  resolve(AT_FDCWD, to, b);
  int r = next(from, to);
  if (r == 0) record("rename", a, b);
  return r;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*next)(int, const char*, int, const char*);
  if (!next) *(void**)(&next) = real("renameat");
  int r = next(from_dir, from, to_dir, to);
  if (r == 0) record_pair("rename", from_dir, from, to_dir, to);
  return r;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static int (*next)(int, const char*, int, const char*, unsigned);
  if (!next) *(void**)(&next) = real("renameat2");
  int r = next(from_dir, from, to_dir, to, flags);
  if (r == 0) record_pair("rename", from_dir, from, to_dir, to);
  return r;
}

int link(const char* from, const char* to) {
  static int (*next)(const char*, const char*);
  if (!next) *(void**)(&next) = real("link");
  int r = next(from, to);
  if (r == 0) record_pair("link", AT_FDCWD, from, AT_FDCWD, to);
  return r;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static int (*next)(int, const char*, int, const char*, int);
  if (!next) *(void**)(&next) = real("linkat");
  int r = next(from_dir, from, to_dir, to, flags);
  if (r == 0) record_pair("link", from_dir, from, to_dir, to);
  return r;
}

int mkdir(const char* path, mode_t mode) {
  static int (*next)(const char*, mode_t);
  if (!next) *(void**)(&next) = real("mkdir");
  int r = next(path, mode);
  if (r == 0) {
    char a[kPath];
    resolve(AT_FDCWD, path, a);
    record("mkdir", a, NULL);
  }
  return r;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static int (*next)(int, const char*, mode_t);
  if (!next) *(void**)(&next) = real("mkdirat");
  int r = next(dirfd, path, mode);
  if (r == 0) {
    char a[kPath];
    resolve(dirfd, path, a);
    record("mkdir", a, NULL);
  }
  return r;
}
