/* Preloaded into a test and the programs it starts: a flush (fsync, fdatasync) of a file or
   folder whose path matches the shell pattern $DKT_FAIL_FLUSHES fails with EIO, as on a disk
   that lost the write; every other flush goes through. Paths are absolute with their folders
   resolved. Nothing fails while the variable is unset. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* Lets a test see that it runs under this library. */
int dkt_flushes_can_fail(void) {
  return 1;
}

static int fails(int fd) {
  const char* pattern = getenv("DKT_FAIL_FLUSHES");
  if (!pattern) return 0;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return fnmatch(pattern, path, 0) == 0;
}

int fsync(int fd) {
  static int (*next)(int);
  if (!next) *(void**)(&next) = dlsym(RTLD_NEXT, "fsync");
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}

int fdatasync(int fd) {
  static int (*next)(int);
  if (!next) *(void**)(&next) = dlsym(RTLD_NEXT, "fdatasync");
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}
