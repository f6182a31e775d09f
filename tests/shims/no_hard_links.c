/* Preloaded into a program to make its file system one that takes no rename flags and makes no
   hard links, as cloud-storage mounts: renameat2 with a flag fails with EINVAL, link and linkat
   with EPERM; a plain rename is the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
  static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  if (!real_renameat2) *(void**)(&real_renameat2) = dlsym(RTLD_NEXT, "renameat2");
  return real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

int link(const char* oldpath, const char* newpath) {
  (void)oldpath;
  (void)newpath;
  errno = EPERM;
  return -1;
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  (void)olddirfd;
  (void)oldpath;
  (void)newdirfd;
  (void)newpath;
  (void)flags;
  errno = EPERM;
  return -1;
}
