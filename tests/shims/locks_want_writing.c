/* Preloaded into a program to make its file locks those a network file system's server takes:
   an exclusive flock on a file open only for reading fails, with EBADF as NFS answers, or with
   EACCES where DKT_LOCK_REFUSAL says "EACCES", as an SMB server may; a shared one is taken. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

int flock(int fd, int operation) {
  static int (*real_flock)(int, int);
  struct stat st;
  if ((operation & LOCK_EX) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    const char* refusal = getenv("DKT_LOCK_REFUSAL");
    errno = refusal && strcmp(refusal, "EACCES") == 0 ? EACCES : EBADF;
    return -1;
  }
  if (!real_flock) *(void**)(&real_flock) = dlsym(RTLD_NEXT, "flock");
  return real_flock(fd, operation);
}
