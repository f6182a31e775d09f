/* Preloaded into a program to make its data folder's file system one that takes no flock on a
   folder, as NFS: flock on a directory fails with ENOLCK, on anything else it is the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

int flock(int fd, int operation) {
  static int (*real_flock)(int, int);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = ENOLCK;
    return -1;
  }
  if (!real_flock) *(void**)(&real_flock) = dlsym(RTLD_NEXT, "flock");
  return real_flock(fd, operation);
}
